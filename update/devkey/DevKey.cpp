// Makes the development key pair of a build that was given no publisher key:
// <folder>/dev-secret.key (the seed, 64 hex digits) and <folder>/UpdateKey.inc
// (the public key for the program). An existing secret is kept, so the key
// stays the same across rebuilds of the same build folder.
#include "platform/FileSystem.h"

#include <QString>

#include <sodium.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

// Reads a stored seed or draws a new one, derives the signing key pair from it, and writes the
// public half as a C++ macro definition. The seed passes between disk and memory through Hex and
// FromHex, which are inverses, so a saved seed reads back to the same bytes.
static std::string Hex(const unsigned char* p, std::size_t n)
{
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        // High half first: byte 0xa7 becomes "a7".
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

static bool FromHex(const std::string& hex, unsigned char* out, std::size_t n)
{
    std::size_t bin = 0;
    // The length test comes first, so a short, long or empty line is refused before out is
    // touched.
    return hex.size() == 2 * n &&
           sodium_hex2bin(out, n, hex.c_str(), hex.size(), nullptr, &bin, nullptr) == 0 && bin == n;
}

int main(int argc, char** argv)
{
    if (argc != 2 || sodium_init() < 0) {
        std::cerr << "usage: nimbrel-update-devkey FOLDER\n";
        return 2;
    }
    const std::string folder = argv[1];
    const std::string secretPath = folder + "/dev-secret.key";
    unsigned char seed[crypto_sign_SEEDBYTES];
    std::string line;
    {
        std::ifstream in(secretPath);
        std::getline(in, line);
    }
    if (!FromHex(line, seed, sizeof seed)) {
        randombytes_buf(seed, sizeof seed);
        // Owner-only before the secret goes in, so it is never readable by others.
        {
            std::ofstream(secretPath, std::ios::trunc);
        }
        nimbrel::SetOwnerOnly(QString::fromStdString(secretPath));
        std::ofstream out(secretPath, std::ios::trunc);
        out << Hex(seed, sizeof seed) << "\n";
        if (!out) {
            std::cerr << "cannot write " << secretPath << "\n";
            return 1;
        }
        out.close();
    }
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_seed_keypair(pk, sk, seed);
    sodium_memzero(seed, sizeof seed);
    sodium_memzero(sk, sizeof sk);

    const std::string inc = "// Written by the build: the development update key.\n"
                            "#define NIMBREL_UPDATE_PUBLIC_KEY_HEX \"" + Hex(pk, sizeof pk) + "\"\n";
    const std::string incPath = folder + "/UpdateKey.inc";
    std::string old;
    {
        std::ifstream in(incPath);
        std::stringstream ss;
        ss << in.rdbuf();
        old = ss.str();
    }
    if (old != inc) {
        std::ofstream out(incPath, std::ios::trunc);
        out << inc;
        if (!out) {
            std::cerr << "cannot write " << incPath << "\n";
            return 1;
        }
    }
    return 0;
}
