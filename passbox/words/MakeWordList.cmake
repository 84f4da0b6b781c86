# Makes the passphrase word list from a dice word list ("11111<TAB>abacus" a
# line) or from a plain list of one word a line.
#   cmake -DIN=/usr/lib/python3/dist-packages/diceware/wordlists/wordlist_en_eff.txt \
#         -DOUT=PassphraseWords.cpp -P MakeWordList.cmake
# Keeps the words of lower-case ASCII letters (a hyphen inside allowed, as in
# "yo-yo"), sorted and without repeats, so every word is easy to type on any
# keyboard.
if(NOT EXISTS "${IN}")
  message(FATAL_ERROR "word list ${IN} not found: install the Debian package diceware (tools/deps.sh)")
endif()
file(STRINGS "${IN}" lines REGEX "^([1-6]+\t)?[a-z]+(-[a-z]+)*$")
set(words "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "^[1-6]+\t" "" word "${line}")
  list(APPEND words "${word}")
endforeach()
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
