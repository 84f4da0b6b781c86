// nimbrel-publish: the publisher's tool for the online update.
//   nimbrel-publish keygen SECRET_FILE
//       makes a key pair, writes the secret seed to SECRET_FILE (owner-only)
//       and prints the public key for the build setting NIMBREL_UPDATE_PUBLIC_KEY.
//   nimbrel-publish release --from DIR --to OUT --version V --release-folder NAME
//                           --key SECRET_FILE [--extra SEGMENT]
//       writes OUT/quorvel_up.htm and the packages below OUT/upgrade/NAME/.

#include "core/FileUtils.h"
#include "tools/publish/Publish.h"
#include "update/EmbeddedVersion.h"
#include "update/UpdateFormat.h"
#include "update/UpdateKey.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <cstdio>

// Exit code 2 stands for a wrong command line; work that was tried and failed ends with 1.
static int Usage()
{
    std::fprintf(stderr,
                 "usage: nimbrel-publish keygen SECRET_FILE\n"
                 "       nimbrel-publish release --from DIR --to OUT --version V --release-folder NAME "
                 "--key SECRET_FILE [--extra SEGMENT]\n");
    return 2;
}

// The first argument chooses the command. keygen takes exactly one more argument and is handled by
// hand, while release goes through the option parser and then PublishRelease. Results go to stdout
// and errors to stderr, so a script can capture the printed public key by itself.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 2)
        return Usage();
    if (args[1] == QLatin1String("keygen")) {
        if (args.size() != 3)
            return Usage();
        const nimbrel::upd::KeyPair pair = nimbrel::upd::MakeKeyPair();
        try {
            nimbrel::upd::WriteSecretKeyFile(args[2], pair);
        } catch (const nimbrel::FileError& e) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(e.path()));
            return 1;
        }
        // Reached only when the secret was written without a FileError, so no public key is
        // printed whose secret half failed to be saved.
        std::printf("%s\n", qPrintable(nimbrel::upd::ToHex(pair.publicKey)));
        return 0;
    }
    if (args[1] != QLatin1String("release"))
        return Usage();

    QCommandLineParser parser;
    // These names are repeated in the required list and in the value calls below, so a renamed
    // option must be changed in all three places.
    parser.addOption({QStringLiteral("from"), QStringLiteral("release files"), QStringLiteral("DIR")});
    parser.addOption({QStringLiteral("to"), QStringLiteral("output folder"), QStringLiteral("OUT")});
    parser.addOption({QStringLiteral("version"), QStringLiteral("release version"), QStringLiteral("V")});
    parser.addOption({QStringLiteral("release-folder"), QStringLiteral("address segment"), QStringLiteral("NAME")});
    parser.addOption({QStringLiteral("key"), QStringLiteral("secret key file"), QStringLiteral("FILE")});
    parser.addOption({QStringLiteral("extra"), QStringLiteral("extra address segment"), QStringLiteral("SEGMENT")});
    QStringList rest = args;
    // The parser skips the program name at index 0, but would take the word "release" for a
    // positional argument, and the next check refuses those.
    rest.removeAt(1);
    // Unlike process, parse returns false on a bad option instead of ending the program, which
    // lets Usage print the text and choose the exit code.
    if (!parser.parse(rest) || !parser.positionalArguments().isEmpty())
        return Usage();
    // "extra" is not in this list because it is optional: its value is then empty, and
    // PublishRelease adds no segment to the package paths.
    for (const char* required : {"from", "to", "version", "release-folder", "key"}) {
        if (!parser.isSet(QString::fromLatin1(required)))
            return Usage();
    }
    nimbrel::publish::ReleaseOptions o;
    o.fromFolder = parser.value(QStringLiteral("from"));
    o.toFolder = parser.value(QStringLiteral("to"));
    o.version = parser.value(QStringLiteral("version"));
    o.releaseFolder = parser.value(QStringLiteral("release-folder"));
    o.extraSegment = parser.value(QStringLiteral("extra"));
    const nimbrel::upd::KeyPair pair = nimbrel::upd::ReadSecretKeyFile(parser.value(QStringLiteral("key")));
    // An empty key is how a failed read shows here; stopping now gives a message that names the
    // key file.
    if (pair.secretKey.isEmpty()) {
        std::fprintf(stderr, "cannot read a secret key from %s\n", qPrintable(parser.value(QStringLiteral("key"))));
        return 1;
    }
    o.secretKey = pair.secretKey;
    const nimbrel::publish::ReleaseResult r = nimbrel::publish::PublishRelease(o);
    if (!r.ok) {
        std::fprintf(stderr, "nimbrel-publish: %s\n", qPrintable(r.error));
        return 1;
    }
    std::printf("%d file(s) published, page %s\n", r.files, qPrintable(r.pagePath));
    return 0;
}
