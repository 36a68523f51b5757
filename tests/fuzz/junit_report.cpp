// A report read as TAP and written as JUnit XML: whatever bytes the report
// holds (a guest's, passed on), the XML is well formed, and an XML reader
// takes it back whole.
#include "fuzz_input.h"
#include "junit.h"

#include <pugixml.hpp>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data,
                                      std::size_t size) {
  const base::result<std::string> xml =
      tap::junit_xml(fuzz::text_of(data, size), "exec-tid-check-run", 1.5);
  if (!xml) {
    __builtin_trap();
  }
  pugi::xml_document document;
  const pugi::xml_parse_result read = document.load_buffer(
      xml->data(), xml->size(), pugi::parse_default, pugi::encoding_utf8);
  if (!read || document.child("testsuites").child("testsuite").empty()) {
    __builtin_trap();
  }
  return 0;
}
