#pragma once
// Every program of the release includes this header once (in the file with
// main()): it places the marker "NIMBREL-FILE-VERSION=<version>" in the binary,
// where GetFileVersionString finds it. Binaries on Linux carry no version
// resource, so this marker plays that part for our own programs.

#ifndef NIMBREL_VERSION_TEXT
#error "NIMBREL_VERSION_TEXT comes from nimbrel_core; link it"
#endif

namespace nimbrel::embedded {
// `used` keeps the otherwise unreferenced marker in the binary.
[[gnu::used]] static const char kFileVersionMarker[] = "NIMBREL-FILE-VERSION=" NIMBREL_VERSION_TEXT;
} // namespace nimbrel::embedded
