// The reader core alone, without Python: events read and their sample buffers freed, as the
// extension's arrays would free them. Prints nanoseconds per event, so the Python layer's share of
// a tarn event can be told from the core's. With "bulk", the whole file is decoded into columns by the
// bulk decoder on one thread instead. Usage: core_bench FILE WD1|WD2 [PASSES] [bulk]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "bulk/bulk_decoder.hpp"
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

int run_bulk(const char* path, std::string_view format, unsigned long& events, unsigned long& checksum) {
  const auto probed = tarn::bulk::probe_layout(path, format == "WD1" ? tarn::bulk::Format::kWd1 : tarn::bulk::Format::kWd2);
  const auto* layout = std::get_if<tarn::bulk::Layout>(&probed);
  if (layout == nullptr) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return 1;
  }
  auto reader = tarn::bulk::BulkReader::open(path, *layout, 0, 0);
  if (!reader) {
    std::fprintf(stderr, "cannot open %s\n", path);
    return 1;
  }
  tarn::bulk::EventBatch batch(*layout);
  if (!reader->decode({}, batch)) {
    std::fprintf(stderr, "read error in %s\n", path);
    return 1;
  }
  events += batch.events;
  checksum += static_cast<unsigned long>(batch.offset(batch.events));
  if (batch.events != 0) checksum += batch.headers[0].as<std::uint32_t>()[batch.events - 1];
  return 0;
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
  const bool bulk = argc > 4 && std::string_view(argv[4]) == "bulk";
  unsigned long events = 0;
  unsigned long checksum = 0;
  const auto start = std::chrono::steady_clock::now();
  for (int pass = 0; pass < passes; ++pass) {
    if ((bulk ? run_bulk : run)(argv[1], argv[2], events, checksum) != 0) return 1;
  }
  const std::chrono::duration<double, std::nano> elapsed = std::chrono::steady_clock::now() - start;
  std::printf("%lu events, %.1f ns/event (checksum %lu)\n", events, elapsed.count() / static_cast<double>(events),
              checksum);
  return 0;
}
