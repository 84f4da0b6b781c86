#pragma once
// Byte buffer for secrets: its memory is wiped with sodium_memzero when the
// buffer is cleared, reassigned or destroyed.

#include <QByteArray>
#include <QString>
#include <cstddef>
#include <vector>

namespace nimbrel {

class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(std::size_t size);
    SecureBytes(const unsigned char* data, std::size_t size);
    static SecureBytes fromUtf8(const QString& text);
    ~SecureBytes();

    SecureBytes(const SecureBytes& other);
    SecureBytes& operator=(const SecureBytes& other);
    SecureBytes(SecureBytes&& other) noexcept;
    SecureBytes& operator=(SecureBytes&& other) noexcept;

    unsigned char* data() { return m_bytes.data(); }
    const unsigned char* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    void clear();

    bool operator==(const SecureBytes& other) const;

private:
    std::vector<unsigned char> m_bytes;
};

// Overwrites the characters of a text in place and empties it.
void WipeString(QString& text);
// Overwrites the bytes of a byte array in place and empties it.
void WipeBytes(QByteArray& bytes);

} // namespace nimbrel
