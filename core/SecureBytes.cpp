/*
 * Holds secret bytes in a vector that is overwritten with zeros before its memory is given up.
 * Destruction and both assignments go through clear(), and a move empties its source, so a moved
 * secret has one owner. WipeString and WipeBytes do the like for Qt's implicitly shared types,
 * where overwriting makes sense only while no other copy shares the data.
 */
#include "core/SecureBytes.h"

#include <sodium.h>

#include <algorithm>
#include <utility>

namespace nimbrel {

SecureBytes::SecureBytes(std::size_t size) : m_bytes(size, 0) {}

SecureBytes::SecureBytes(const unsigned char* data, std::size_t size) : m_bytes(data, data + size) {}

SecureBytes SecureBytes::fromUtf8(const QString& text)
{
    QByteArray utf8 = text.toUtf8();
    SecureBytes out(reinterpret_cast<const unsigned char*>(utf8.constData()),
                    static_cast<std::size_t>(utf8.size()));
    // toUtf8 made a second plain copy of the secret; it is wiped before it goes out of scope.
    WipeBytes(utf8);
    return out;
}

SecureBytes::~SecureBytes() { clear(); }

SecureBytes::SecureBytes(const SecureBytes& other) : m_bytes(other.m_bytes) {}

SecureBytes& SecureBytes::operator=(const SecureBytes& other)
{
    if (this != &other) {
        clear();
        m_bytes = other.m_bytes;
    }
    return *this;
}

SecureBytes::SecureBytes(SecureBytes&& other) noexcept : m_bytes(std::move(other.m_bytes))
{
    other.m_bytes.clear();
}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept
{
    if (this != &other) {
        clear();
        m_bytes = std::move(other.m_bytes);
        other.m_bytes.clear();
    }
    return *this;
}

// The overwrite comes first, because the vector's own clear() only sets the size to zero and
// leaves the old values in memory.
void SecureBytes::clear()
{
    if (!m_bytes.empty())
        sodium_memzero(m_bytes.data(), m_bytes.size());
    m_bytes.clear();
    m_bytes.shrink_to_fit();
}

// The sizes are compared first, since sodium_memcmp reads the same number of bytes from both
// sides.
bool SecureBytes::operator==(const SecureBytes& other) const
{
    return m_bytes.size() == other.m_bytes.size()
        && (m_bytes.empty() || sodium_memcmp(m_bytes.data(), other.m_bytes.data(), m_bytes.size()) == 0);
}

void WipeString(QString& text)
{
    if (!text.isEmpty() && !text.isDetached()) {
        // Shared data belongs to other copies too; only our reference goes.
        text.clear();
        return;
    }
    if (!text.isEmpty())
        sodium_memzero(text.data(), static_cast<std::size_t>(text.size()) * sizeof(QChar));
    text.clear();
}

void WipeBytes(QByteArray& bytes)
{
    if (!bytes.isEmpty() && bytes.isDetached())
        sodium_memzero(bytes.data(), static_cast<std::size_t>(bytes.size()));
    bytes.clear();
}

} // namespace nimbrel
