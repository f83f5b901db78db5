// The reader core alone, without Python: events read and their sample buffers freed, as the
// extension's arrays would free them. Prints nanoseconds per event, so the Python layer's share of
// a tarn event can be told from the core's. Usage: core_bench FILE WD1|WD2 [PASSES]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "byte_input/byte_input.hpp"
#include "wd1_reader/wd1_reader.hpp"
#include "wd2_reader/wd2_reader.hpp"

namespace {

// Sums one sample per event so the compiler cannot drop the reads.
template <class Reader>
unsigned long drain(Reader& reader, unsigned long& events) {
  unsigned long checksum = 0;
  for (;;) {
    auto outcome = reader.read_event();
    auto* event = outcome.event();
    if (event == nullptr) break;
    ++events;
    if (event->data.size() != 0) checksum += static_cast<unsigned long>(event->data.data()[0]);
  }
  return checksum;
}

int run(const char* path, std::string_view format, unsigned long& events, unsigned long& checksum) {
  auto input = tarn::ByteInput::open(path);
  if (!input) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return 1;
  }
  if (format == "WD1") {
    tarn::Wd1Reader reader(std::move(*input));
    checksum += drain(reader, events);
    return 0;
  }
  auto reader = tarn::Wd2Reader::probe(std::move(*input));
  if (!reader) {
    std::fprintf(stderr, "WD2 probe failed on %s\n", path);
    return 1;
  }
  checksum += drain(*reader, events);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || (std::string_view(argv[2]) != "WD1" && std::string_view(argv[2]) != "WD2")) {
    std::fprintf(stderr, "usage: %s FILE WD1|WD2 [PASSES]\n", argv[0]);
    return 2;
  }
  const int passes = argc > 3 ? std::atoi(argv[3]) : 1;
  unsigned long events = 0;
  unsigned long checksum = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < passes; ++pass) {
    if (run(argv[1], argv[2], events, checksum) != 0) return 1;
  }
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%lu events, %.1f ns/event (checksum %lu)\n", events, elapsed.count() / static_cast<double>(events),
              checksum);
  return 0;
}
