// Names each instance of a parameterised test after its case's name field.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace exec_tid_check_test {

struct CaseName {
  template <typename Case>
  std::string operator()(const testing::TestParamInfo<Case> &instance) const {
    return instance.param.name;
  }
};

} // namespace exec_tid_check_test
