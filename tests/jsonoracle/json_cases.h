#ifndef TESTS_JSONORACLE_JSON_CASES_H_
#define TESTS_JSONORACLE_JSON_CASES_H_

// Inputs for comparing the agent's reading and rewriting of data files with
// the peers' JSON code: JSON-like texts, valid and not, drawn from a seed.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace jsoncases {

// A deterministic source of choices (splitmix64): the same seed gives the
// same cases on every platform and library.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next();
  // Uniform enough in [0, n). REQUIRES: n > 0.
  uint64_t Below(uint64_t n) { return Next() % n; }
  bool OneIn(uint64_t n) { return Below(n) == 0; }
  template <typename T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  uint64_t state_;
};

struct Case {
  std::string_view kind;  // what made it, for messages
  std::string text;
};

// Draws one case after another. Kinds: data files shaped like the format
// the collection checks (the two fields in every letter case, of every
// type, repeated), any JSON value, those with a few bytes mutated, nesting
// near the decoders' depth limit, long strings, and loose runs of JSON's
// characters. Strings hold every escape (surrogate pairs, lone and reversed
// halves, bad escapes), raw non-ASCII (U+2028/9, the long s and the Kelvin
// sign) and invalid UTF-8 (overlong forms, encoded surrogates, cut
// sequences, 0xFF); numbers come in every form, good and bad; white space
// between tokens includes what JSON does not count as white space (form
// feed, vertical tab, NBSP, BOM, NUL). Most cases are a few hundred bytes;
// a deep or long one is up to about 100 KB. Nesting near 10000 levels
// indents into hundreds of megabytes, so such cases are rare.
class Generator {
 public:
  explicit Generator(uint64_t seed);
  // First a fixed list of edge cases (the same for every seed: the ends of
  // the input, the depth limits), then drawn ones.
  Case Next();

 private:
  void Space();
  void Value(int depth);
  void Record();
  // With `record`, members are mostly named like the records' fields and
  // hold values mostly of their fields' types.
  void Object(int depth, bool record);
  void Array(int depth);
  void Key();
  void String(size_t pieces);
  void StringPiece();
  void Number();
  void Digits(uint64_t n);
  void Integer();
  void Literal();
  void Deep();
  void LongString();
  void Soup();
  void Mutate();
  // Now and then, with the current case's odds, a piece of invalid text.
  bool Flaw();

  std::vector<std::string> edges_;
  size_t next_edge_ = 0;
  Random rng_;
  std::string out_;
  uint64_t flaw_odds_ = 0;  // one in this many pieces is bad; 0: none
};

}  // namespace jsoncases

#endif  // TESTS_JSONORACLE_JSON_CASES_H_
