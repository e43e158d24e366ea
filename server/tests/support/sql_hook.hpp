// Runs test code at a chosen moment of the server's own work: at the start or the end of the first
// statement whose SQL text contains a given piece, on the thread that runs that statement.
//
// Races between two tasks (a deletion and an upload, a worker and an edit) are made reproducible
// this way: the hook does the other task's step exactly where the race would put it.
//
// Every SQLite connection opened in the process while a hook is armed reports its statements, so
// arm the hook before the server (or state) whose statements it waits for opens its database. The
// end of a statement is reported after an autocommit statement has committed. A hook fires at most
// once; `fn` must not wait for the statement's own connection.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace zelvora_server::testing {

class SqlHook {
 public:
  enum class When { Start, End };
  SqlHook(When when, std::string needle, std::function<void()> fn);
  ~SqlHook();
  SqlHook(const SqlHook&) = delete;
  SqlHook& operator=(const SqlHook&) = delete;

  bool fired() const;

  struct Armed;

 private:
  std::shared_ptr<Armed> armed_;
};

}  // namespace zelvora_server::testing
