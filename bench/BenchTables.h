#pragma once
// What the benchmarks share: encrypted tables of contact-sized rows under one
// key, the floor of only decrypting as many bytes as a file holds, and a
// main() for the benchmarks that need a Qt application.
#include "core/DataTable.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

#include <array>
#include <memory>

namespace nimbrel::bench {

inline const QString kSalt = QStringLiteral("Sa1tSa1t");
inline const QString kKey = QStringLiteral("bench-session-key");

// A mode-6 table with the stores' sealed columns {2, 10-49}; kind None writes
// format 1, a store kind the journal format.
inline std::unique_ptr<TDataTable> ContactTable(StoreKind kind = StoreKind::None)
{
    auto t = std::make_unique<TDataTable>(kSalt, ColumnRange(10, 49).set(2));
    t->SetStoreKind(kind);
    t->SetMode(TableMode::Encrypted);
    t->SetKeyText(kKey);
    return t;
}

// Contact-sized rows under 1 000 groups: a name, two numbers, a mail
// address, a postal address and a note.
inline void FillContacts(TDataTable& t, int rows)
{
    t.Init(rows, 50);
    for (int i = 0; i < rows; ++i) {
        const QString name = QStringLiteral("联系人%1").arg(i);
        TRow* r = t.InitData({QString::number(i % 100), QString::number(i < 1000 ? -1 : i / 100), name, QStringLiteral("1"),
                              QStringLiteral("0"), QString(), QString(), QString(), QString(), QString(), name});
        r->GetItem(11).SetText(QStringLiteral("139%1").arg(10000000 + i));
        r->GetItem(13).SetText(QStringLiteral("010-6%1").arg(1000000 + i));
        r->GetItem(15).SetText(QStringLiteral("user%1@example.com").arg(i));
        r->GetItem(24).SetText(QStringLiteral("北京市海淀区某某路%1号").arg(i));
        r->GetItem(35).SetText(QStringLiteral("备注：第%1位联系人，常用号码在上。").arg(i));
    }
}

// Decrypting `plain.size()` bytes under a table-sized key, which no load can
// beat: `Run` decrypts them once.
class DecryptFloor {
public:
    explicit DecryptFloor(const QByteArray& plain)
        : m_plainSize(plain.size()),
          m_cipher(plain.size() + static_cast<qsizetype>(crypto_aead_xchacha20poly1305_ietf_ABYTES), '\0')
    {
        randombytes_buf(m_key.data(), m_key.size());
        randombytes_buf(m_nonce.data(), m_nonce.size());
        unsigned long long len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            reinterpret_cast<unsigned char*>(m_cipher.data()), &len, reinterpret_cast<const unsigned char*>(plain.constData()),
            static_cast<unsigned long long>(plain.size()), nullptr, 0, nullptr, m_nonce.data(), m_key.data());
    }

    bool Run() const
    {
        QByteArray out(m_plainSize, '\0');
        unsigned long long len = 0;
        const int rc = crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(out.data()), &len, nullptr,
                                                                  reinterpret_cast<const unsigned char*>(m_cipher.constData()),
                                                                  static_cast<unsigned long long>(m_cipher.size()), nullptr, 0,
                                                                  m_nonce.data(), m_key.data());
        benchmark::DoNotOptimize(out.data());
        return rc == 0;
    }

private:
    qsizetype m_plainSize;
    QByteArray m_cipher;
    std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> m_key{};
    std::array<unsigned char, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES> m_nonce{};
};

// The benchmarks' main() where the code measured needs a QCoreApplication.
inline int RunWithCoreApplication(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

} // namespace nimbrel::bench
