// Small text helpers shared by every folder, so messages built in different
// places agree byte for byte on case and quoting.
#pragma once

#include <string>
#include <string_view>

namespace utils {

// ASCII only: letters of other scripts and the process locale never change
// what a configuration word or a protocol token compares equal to.
char ToLowerAscii(char c);
std::string ToLowerAscii(std::string_view text);

// What to do with a text whose first two letters are capitals.
enum class Acronym {
  Lower,  // "RPC struct is bad" -> "rPC struct is bad"
  Keep,   // "RPC struct is bad" stays as it is
};

// System descriptions start with a capital; messages continue a sentence and
// read in lower case ("Connection refused" -> "connection refused").
std::string LowerFirst(std::string text, Acronym acronym = Acronym::Lower);

// How Quote writes bytes that are not printable ASCII.
enum class QuoteEscapes {
  // \a \b \f \n \r \t \v by name, other control bytes and bytes that are not
  // valid UTF-8 as \xNN; valid UTF-8 is kept.
  Named,
  // As Named, but only \n \r \t by name.
  LineBreaks,
  // Every byte outside printable ASCII as \xNN, valid UTF-8 included.
  AsciiOnly,
  // Nothing escaped: the text between two double quotes as it is.
  None,
};

// text between double quotes; except with None, quotes and backslashes inside
// are escaped with a backslash.
std::string Quote(std::string_view text, QuoteEscapes escapes = QuoteEscapes::Named);

// Length of the well-formed UTF-8 sequence at the start of text, or 0 when
// the bytes there are not one (ASCII counts as a sequence of 1).
std::size_t Utf8SequenceLength(std::string_view text);

// The lower-case description of a signal ("terminated", "segmentation
// fault"), or "signal N" for a number the system has no name for.
std::string SignalName(int signo);

}  // namespace utils
