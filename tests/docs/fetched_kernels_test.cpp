// kernels.GuidesNameFetchedImages: the kernel images that the front page
// and the guides name are ones that the fetch gives today.
#include "guide_blocks.h"
#include "scratch_directory.h"
#include "tool_paths.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace exec_tid_check_test {
namespace {

// Every kernel image that the front page or a guide names by its file
// name is one that the fetch gives today: those of EXEC_TID_CHECK_KERNEL_
// IMAGES (the images CI fetched, ':' between them) named linux-image-*.
TEST(FetchedKernels, AreTheImagesTheGuidesName) {
  std::vector<std::string> fetched;
  std::istringstream images(setting("EXEC_TID_CHECK_KERNEL_IMAGES"));
  for (std::string image; std::getline(images, image, ':');) {
    const std::string name = std::filesystem::path(image).filename().string();
    if (name.starts_with("linux-image-")) {
      fetched.push_back(name);
    }
  }
  if (fetched.empty()) {
    GTEST_SKIP() << "none of Debian's kernels is configured";
  }
  const std::filesystem::path source = setting("EXEC_TID_CHECK_SOURCE_DIR");
  size_t named = 0;
  for (const std::string &page : pages_in(source)) {
    for (const std::string &name :
         named_images(ScratchDirectory::read_file(source / page))) {
      ++named;
      EXPECT_NE(std::find(fetched.begin(), fetched.end(), name), fetched.end())
          << page << " names " << name
          << ", which the fetch does not give; it gives:\n"
          << testing::PrintToString(fetched);
    }
  }
  EXPECT_GT(named, 0u);
}

} // namespace
} // namespace exec_tid_check_test
