#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <system_error>

#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace nolva::config::testing {

using nolva::test::TempDir;

using nolva::test::read_file;
using nolva::test::write_file;

}  // namespace nolva::config::testing
