// Wire codec costs, each next to the baseline it is judged against (same run, same machine):
//   terminal.output envelope encode  vs  bare base64 of the same 16 KiB   (goal: <= 1.5x)
//   strict terminal.input decode     vs  boost::json::parse of the text    (goal: <= 3x)
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <boost/json/parse.hpp>

#include "platform/base64.hpp"
#include "protocol/protocol.hpp"

namespace {

using namespace nolva;

constexpr std::size_t kChunk = 16384;

std::string random_bytes(std::size_t n) {
  std::mt19937_64 rng(42);
  std::string bytes(n, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

const protocol::Envelope& output_envelope() {
  static const protocol::Envelope envelope = protocol::outbound_envelope(
      "msg_term_m1_1_output_1234567",
      protocol::TerminalOutput{"term_m1_1", 1234567, protocol::TerminalEncoding::Base64, kChunk,
                               random_bytes(kChunk)});
  return envelope;
}

void BM_Base64Chunk(benchmark::State& state) {
  const std::string& bytes = std::get<protocol::TerminalOutput>(output_envelope().content).data;
  for (auto _ : state) {
    std::string out;
    out.reserve(platform::base64_encoded_size(bytes.size()));
    platform::append_base64(out, bytes);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_Base64Chunk);

void BM_EncodeTerminalOutputEnvelope(benchmark::State& state) {
  const protocol::Envelope& envelope = output_envelope();
  for (auto _ : state) {
    std::string out = protocol::encode_envelope(envelope);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_EncodeTerminalOutputEnvelope);

constexpr std::string_view kInput =
    R"({"v":1,"id":"msg_x","to":{"kind":"daemon","machineId":"m1"},"content":{"type":"terminal.input","terminalId":"term_m1_1","seq":42,"data":"ls -la\r"}})";

void BM_BoostJsonParseInput(benchmark::State& state) {
  for (auto _ : state) {
    boost::json::value v = boost::json::parse(kInput);
    benchmark::DoNotOptimize(v);
  }
}
BENCHMARK(BM_BoostJsonParseInput);

void BM_DecodeTerminalInputEnvelope(benchmark::State& state) {
  for (auto _ : state) {
    auto envelope = protocol::decode_envelope(kInput);
    if (!envelope) state.SkipWithError(envelope.error().message.c_str());
    benchmark::DoNotOptimize(envelope);
  }
}
BENCHMARK(BM_DecodeTerminalInputEnvelope);

}  // namespace

BENCHMARK_MAIN();
