# Makes the passphrase word list from a dictionary of one word a line.
#   cmake -DIN=/usr/share/dict/american-english -DOUT=PassphraseWords.cpp -P MakeWordList.cmake
# Keeps words of four to seven lower-case ASCII letters (no names, no
# apostrophes, no accents), sorted and without repeats, so every word is easy
# to type on any keyboard.
if(NOT EXISTS "${IN}")
  message(FATAL_ERROR "word list ${IN} not found: install the Debian package wamerican (tools/deps.sh)")
endif()
file(STRINGS "${IN}" words REGEX "^[a-z][a-z][a-z][a-z][a-z]?[a-z]?[a-z]?$")
list(REMOVE_DUPLICATES words)
list(SORT words)
list(LENGTH words count)
if(count LESS 7776)
  message(FATAL_ERROR "word list ${IN} gives only ${count} words; at least 7776 are needed")
endif()
list(JOIN words "\n" joined)
file(WRITE "${OUT}.tmp"
"// Made at build time by passbox/words/MakeWordList.cmake from ${IN}.\n"
"// Licence of the word list: passbox/words/COPYING.\n"
"namespace nimbrel {\n"
"extern const int kPassphraseWordCount = ${count};\n"
"extern const char kPassphraseWordText[] = R\"WORDS(${joined})WORDS\";\n"
"} // namespace nimbrel\n")
file(RENAME "${OUT}.tmp" "${OUT}")
