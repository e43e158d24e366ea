// Kept only until the processing and face code takes the new paths.
#pragma once
#include "server/util/crypto.hpp"
#include "server/util/ids.hpp"
#include "server/util/text.hpp"
