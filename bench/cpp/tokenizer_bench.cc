// Tokenizer throughput: the default ascii tokenizer against the unicode one, on English text (where the
// unicode tokenizer takes its ASCII fast paths) and on Japanese text (bigrams and case folding), and the
// english analyzer (the unicode words, stop words dropped, each word stemmed) on the English text.
#include <benchmark/benchmark.h>

#include <string>

#include "quelmar/sparse/tokenizer.h"

namespace {

using quelmar::sparse::TokenizerKind;

std::string repeated(const std::string& piece, size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += piece;
  return out;
}

const std::string& english() {
  static const std::string text = repeated(
      "The quick brown fox jumps over the lazy dog; Sphinx of black quartz, judge my vow (2024 edition). ", 64 << 10);
  return text;
}

const std::string& japanese() {
  // 東京都の天気予報は晴れ、ときどき曇りです。
  static const std::string text = repeated(
      "\xE6\x9D\xB1\xE4\xBA\xAC\xE9\x83\xBD\xE3\x81\xAE\xE5\xA4\xA9\xE6\xB0\x97\xE4\xBA\x88\xE5\xA0\xB1\xE3\x81\xAF"
      "\xE6\x99\xB4\xE3\x82\x8C\xE3\x80\x81\xE3\x81\xA8\xE3\x81\x8D\xE3\x81\xA9\xE3\x81\x8D\xE6\x9B\x87\xE3\x82\x8A"
      "\xE3\x81\xA7\xE3\x81\x99\xE3\x80\x82",
      64 << 10);
  return text;
}

void run(benchmark::State& s, const std::string& text, TokenizerKind kind) {
  size_t tokens = 0;
  for (auto _ : s) {
    quelmar::sparse::for_each_token(kind, text, [&](std::string_view t) { tokens += t.size() != 0; });
    benchmark::DoNotOptimize(tokens);
  }
  s.SetBytesProcessed(static_cast<int64_t>(s.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_Tokenize_English_Ascii(benchmark::State& s) { run(s, english(), TokenizerKind::kAscii); }
void BM_Tokenize_English_Unicode(benchmark::State& s) { run(s, english(), TokenizerKind::kUnicode); }
void BM_Tokenize_Japanese_Unicode(benchmark::State& s) { run(s, japanese(), TokenizerKind::kUnicode); }
void BM_Tokenize_English_EnglishAnalyzer(benchmark::State& s) { run(s, english(), TokenizerKind::kEnglish); }

BENCHMARK(BM_Tokenize_English_Ascii);
BENCHMARK(BM_Tokenize_English_Unicode);
BENCHMARK(BM_Tokenize_Japanese_Unicode);
BENCHMARK(BM_Tokenize_English_EnglishAnalyzer);

}  // namespace
