// Captures the trace lines of a test: function, level word and text of every line, from the client's sink.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cipc/trace.h"

namespace procedural_test {

struct TraceLine {
  std::string function;  // e.g. "ipc_c::ipc_send"
  std::string level;     // e.g. "WARNING"
  std::string text;      // the line's text with its line feed
};

class CaptureSink : public DBG::TraceSink {
 public:
  explicit CaptureSink(std::vector<TraceLine>* out) : out_(out) {}
  void write(uint32_t, const std::wstring& line, uint64_t, bool) override {
    std::string l = DBG::narrowText(line.c_str());
    // "<padding>[box/][app::]name::function(  line), LEVEL   : text"; the fixture leaves the names empty.
    size_t close = l.find("), ");
    size_t colon = l.find(" : ", close);
    if (close == std::string::npos || colon == std::string::npos) return;
    std::string place = l.substr(0, l.rfind('(', close));
    place.erase(0, place.find_first_not_of(' '));
    std::string function = place.compare(0, 2, "::") == 0 ? place.substr(2) : place;
    std::string level = l.substr(close + 3, colon - close - 3);
    level.erase(level.find_last_not_of(' ') + 1);
    out_->push_back({function, level, l.substr(colon + 3)});
  }

 private:
  std::vector<TraceLine>* out_;
};

// Every test starts from the client's load state with a capturing sink and the given mask.
class TracedTest : public ::testing::Test {
 protected:
  std::vector<TraceLine> lines;

  void SetUp() override {
    DBG::DBG_Client2& client = DBG::DBG_Client2::instance();
    client.restoreLoadState();
    client.setMask(DBG::LEVEL_FATAL | DBG::LEVEL_ERROR | DBG::LEVEL_WARNING | DBG::LEVEL_INFO | DBG::LEVEL_VERBOSE |
                   DBG::LEVEL_DEBUG | DBG::LEVEL_ENTER);
    client.addSink(new CaptureSink(&lines));
  }
  void TearDown() override { DBG::DBG_Client2::instance().restoreLoadState(); }

  // Lines of function at level with exactly text.
  size_t count(const std::string& function, const std::string& level, const std::string& text) const {
    size_t n = 0;
    for (const TraceLine& l : lines)
      if (l.function == function && l.level == level && l.text == text) ++n;
    return n;
  }
  size_t count_function(const std::string& function, const std::string& level) const {
    size_t n = 0;
    for (const TraceLine& l : lines)
      if (l.function == function && l.level == level) ++n;
    return n;
  }
};

}  // namespace procedural_test
