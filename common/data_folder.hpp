// The data-folder defaults of the shared base: the home folder, the data folder under it and the
// import folder (the inbox) under it. The server's program and the desktop take them when they are
// not told otherwise.
//
// Thread-safety: reads the environment only; safe while nobody changes it.
#pragma once

#include <filesystem>

namespace zelvora::data_folder {

// Which $HOME values count. The server program takes any non-empty value; the desktop takes any
// value that is valid UTF-8 (the empty one included), as it shows its folders as text. A value that
// does not count, or no $HOME at all, gives "." (the working directory).
enum class Home { NonEmpty, Utf8 };

// The home folder from $HOME.
std::filesystem::path home(Home rule);
// The same from the given value of $HOME (nullptr when it is not set).
std::filesystem::path home_from(const char* value, Home rule);

// <home>/.brimvalent
std::filesystem::path data(const std::filesystem::path& home);
// <home>/Pictures/Brimvalent-Inbox
std::filesystem::path inbox(const std::filesystem::path& home);

}  // namespace zelvora::data_folder
