// Kept only until the processing and face code takes the new paths.
#pragma once
#include "server/app/state.hpp"
