/*
 * Reads messages from up to two local pipes and writes each as one line to a stream. PipeReader
 * hands raw chunks to the data handler, which feeds them to that connection's splitter; the
 * splitter calls back per message, and the callback prints it. All callbacks share the flag done:
 * once it is set, the handlers return false and run ends.
 */
#include "viewer.h"

#include <map>
#include <utility>
#include <vector>

#include "message_splitter.h"
#include "pipe_reader.h"

namespace traceview {

namespace {

void appendEscaped(std::string* shown, unsigned char c) {
  static const char hex[] = "0123456789ABCDEF";
  *shown += "\\x";
  shown->push_back(hex[c >> 4]);
  shown->push_back(hex[c & 15]);
}

}  // namespace

std::string printable(const std::string& message) {
  std::string shown;
  shown.reserve(message.size());
  for (size_t i = 0; i < message.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(message[i]);
    // U+0080..U+009F in UTF-8: C1 controls, obeyed by terminals in this form too (U+009B is CSI).
    const bool c1 = c == 0xC2 && i + 1 < message.size() && (static_cast<unsigned char>(message[i + 1]) & 0xE0) == 0x80;
    if (c1) {
      appendEscaped(&shown, c);
      // The increment consumes the second byte here, so the loop does not visit it again.
      appendEscaped(&shown, static_cast<unsigned char>(message[++i]));
    } else if ((c >= 0x20 && c != 0x7F) || c == '\t') {
      shown.push_back(static_cast<char>(c));
    } else {
      appendEscaped(&shown, c);
    }
  }
  return shown;
}

bool run_viewer(const ViewerOptions& options, FILE* out, std::string* error) {
  struct Pipe {
    std::string path;
    std::string label;
    MessageSplitter::Mode mode;
  };
  std::vector<Pipe> pipes;
  if (!options.plainOnly) pipes.push_back({"\\\\.\\pipe\\DebugA1", "DebugA1", MessageSplitter::kZeroTerminated});
  if (!options.traceOnly) pipes.push_back({"\\\\.\\pipe\\Debug", "Debug", MessageSplitter::kLineBreaks});
  const bool labelled = pipes.size() > 1;

  std::vector<std::string> paths;
  for (const Pipe& p : pipes) paths.push_back(p.path);
  PipeReader reader;
  if (!reader.open(paths, options.instances, error)) return false;

  unsigned long printed = 0;
  bool done = false;
  auto emitFor = [&](size_t pipe) {
    // pipe is captured by value because the parameter of emitFor is gone by the time the returned
    // callback runs.
    return [&, pipe](const std::string& message) {
      // One chunk can complete several messages. With count 2 and three messages in a chunk, the
      // third ends here, so the limit holds exactly.
      if (done) return;
      if (options.format) {
        const std::string line = options.format(pipes[pipe].label, message);
        std::fwrite(line.data(), 1, line.size(), out);
      } else {
        if (labelled) std::fprintf(out, "%s\t", pipes[pipe].label.c_str());
        const std::string shown = printable(message);
        std::fwrite(shown.data(), 1, shown.size(), out);
      }
      std::fputc('\n', out);
      // Output that is lost (a full disk, a reader gone) ends the viewer: serving on would only drop messages.
      if (std::fflush(out) != 0 || std::ferror(out)) done = true;
      // With count 0 the test stops early and printed stays 0, so there is no limit.
      if (options.count && ++printed >= options.count) done = true;
    };
  };

  // One splitter per connection: a writer's partial message never mixes with another's.
  std::map<std::pair<size_t, size_t>, MessageSplitter> splitters;
  auto splitterOf = [&](size_t pipe, size_t connection) -> MessageSplitter& {
    auto key = std::make_pair(pipe, connection);
    auto it = splitters.find(key);
    if (it == splitters.end()) it = splitters.emplace(key, MessageSplitter(pipes[pipe].mode)).first;
    return it->second;
  };

  PipeReader::Handler handler;
  handler.data = [&](size_t pipe, size_t connection, const char* data, size_t size) {
    splitterOf(pipe, connection).feed(data, size, emitFor(pipe));
    return !done;
  };
  handler.closed = [&](size_t pipe, size_t connection) {
    auto it = splitters.find(std::make_pair(pipe, connection));
    if (it != splitters.end()) {
      // Runs before the erase, which destroys the splitter and invalidates the iterator. What
      // finish emits still counts towards the limit.
      it->second.finish(emitFor(pipe));
      splitters.erase(it);
    }
    return !done;
  };
  reader.run(handler);
  return true;
}

}  // namespace traceview
