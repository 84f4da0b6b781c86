#include "core/DataTable.h"

#include "core/CryptUtils.h"
#include "core/Csv.h"
#include "core/FileUtils.h"
#include "core/FormatLimits.h"
#include "core/StoreMerge.h"
#include "core/TableFileSeams.h"
#include "platform/Clock.h"
#include "platform/FileLock.h"
#include "platform/FreeMemory.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QtEndian>

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

namespace nimbrel {

// ---------------------------------------------------------------------------
// File format, version 1 (all integers little-endian):
//   magic "NIMBRELT" | u16 version | u8 mode (0 or 6) | u8 flags (0)
//   | 13 bytes: bitmap of the sealed columns
//   | mode 6 only: 16-byte key check, 24-byte nonce
//   | u64 body length | body
//   | mode 0 only: 32-byte BLAKE2b checksum of everything before it
// With mode 6 the body is XChaCha20-Poly1305 ciphertext with the header as
// associated data. The plain body:
//   varint column count | varint property count | cells
//   | varint row count | per row: varint cell count, then its cells that are
//     not in a sealed column
//   | varint sealed block length | sealed block: 24-byte nonce + ciphertext of
//     every sealed cell, row by row, under the column key.
// A cell: tag 0 text (varint length + UTF-8), 1 value (zigzag varint),
// 2 false, 3 true, 4 empty text.
// ---------------------------------------------------------------------------

namespace {

constexpr char kMagic[8] = {'N', 'I', 'M', 'B', 'R', 'E', 'L', 'T'};
constexpr quint16 kFormatVersion = 1;
// 13 bytes give 104 bits, enough for the 100 columns that can be sealed. The size is part of the
// file layout.
constexpr int kBitmapBytes = 13;
constexpr std::size_t kKeyCheckBytes = 16;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr std::size_t kChecksumBytes = 32;
constexpr std::size_t kKeyBytes = crypto_aead_xchacha20poly1305_ietf_KEYBYTES;

// Table-key derivation: fixed forever, every mode-6 file depends on them. The
// key text is already the result of a slow hash; this second slow step mixes
// in the per-installation key argument so one dictionary pass cannot attack
// every user's files at once.
constexpr unsigned long long kTableKeyOpsLimit = 1;
// 67,108,864 bytes (64 MiB) are needed while a key is derived. Together with the operations limit
// this shapes the derived key, so another value gives another key for the same key text.
constexpr std::size_t kTableKeyMemLimit = 64u * 1024u * 1024u;
// The domain strings are passed as BLAKE2b keys without their terminating zero (hence sizeof minus
// 1), so equal input hashed for different purposes gives unrelated results.
constexpr char kTableSaltDomain[] = "Nimbrel.TableKey.salt.v1";
constexpr char kKeyCheckDomain[] = "Nimbrel.TableKey.check.v1";
// The column key depends on the key argument alone (so a file can be re-keyed
// without knowing it): an obfuscation, not a protection.
constexpr char kColumnKeyDomain[] = "Nimbrel.ColumnKey.v1.obfuscate";
constexpr char kChecksumDomain[] = "Nimbrel.Table.checksum.v1";

// These numbers are written into files, so they must keep their values; a new kind of cell needs a
// new number.
enum CellTag : quint8 { TagText = 0, TagValue = 1, TagFalse = 2, TagTrue = 3, TagEmpty = 4 };

// sodium_init returns 1 when the library is already initialised and a negative value only on
// failure, hence the test for >= 0. The static makes the call happen once, and a failure is
// reported again on each later call.
void EnsureSodium()
{
    static const bool ready = sodium_init() >= 0;
    if (!ready)
        throw std::runtime_error("libsodium could not be initialised");
}

// The number a cell's bytes spell, as TextToValue reads a text.
qint64 BytesToValue(QByteArrayView bytes, qint64 fallback)
{
    const qsizetype n = bytes.size();
    if (n > 0 && n <= 18) {
        const char* c = bytes.data();
        const bool negative = c[0] == '-';
        qsizetype i = negative ? 1 : 0;
        if (i < n) {
            qint64 v = 0;
            for (; i < n && c[i] >= '0' && c[i] <= '9'; ++i)
                v = v * 10 + (c[i] - '0');
            if (i == n)
                return negative ? -v : v;
        }
    }
    if (n == 0)
        return fallback;
    QString text = CellText(bytes);
    const qint64 v = TextToValue(text, fallback);
    WipeString(text);
    return v;
}

// --- byte writer / reader ----------------------------------------------------

// Appends to a byte string that may hold plain text of the table. Whenever
// it grows, the old buffer is wiped before it is freed, and the scratch of
// the UTF-8 encoder is wiped when the writer ends, so that no copy of a cell
// is left behind in freed memory.
class Writer {
public:
    explicit Writer(std::string& out) : m_out(out) {}
    ~Writer() { WipeScratch(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void Byte(quint8 b)
    {
        Reserve(1);
        m_out.push_back(static_cast<char>(b));
    }
    void Raw(const void* data, std::size_t size)
    {
        Reserve(size);
        m_out.append(static_cast<const char*>(data), size);
    }
    void U16(quint16 v) { Little(v); }
    void U64(quint64 v) { Little(v); }
    template <typename T> void Little(T v)
    {
        char bytes[sizeof(T)];
        qToLittleEndian(v, bytes);
        Raw(bytes, sizeof(T));
    }
    void Varint(quint64 v)
    {
        while (v >= 0x80) {
            Byte(static_cast<quint8>(v | 0x80));
            v >>= 7;
        }
        Byte(static_cast<quint8>(v));
    }
    void Cell(const CellData& cell)
    {
        switch (cell.kind) {
        case CellKind::Value: {
            Byte(TagValue);
            const qint64 v = TextToValue(cell.text);
            Varint((static_cast<quint64>(v) << 1) ^ static_cast<quint64>(v >> 63));
            return;
        }
        case CellKind::Bool:
            Byte(cell.text == QLatin1String("-1") ? TagTrue : TagFalse);
            return;
        case CellKind::Text:
            if (cell.text.isEmpty()) {
                Byte(TagEmpty);
                return;
            }
            Byte(TagText);
            // UTF-8 needs at most three bytes per UTF-16 unit.
            const std::size_t most = static_cast<std::size_t>(cell.text.size()) * 3;
            if (m_scratch.size() < most) {
                WipeScratch();
                m_scratch.resize(std::max(most, m_scratch.capacity()));
            }
            char* end = m_encoder.appendToBuffer(m_scratch.data(), cell.text);
            const std::size_t len = static_cast<std::size_t>(end - m_scratch.data());
            Varint(len);
            Raw(m_scratch.data(), len);
            return;
        }
    }

    // A stored cell, from the bytes a row keeps.
    void CellBytes(CellKind kind, QByteArrayView bytes)
    {
        switch (kind) {
        case CellKind::Value: {
            Byte(TagValue);
            const qint64 v = BytesToValue(bytes, 0);
            Varint((static_cast<quint64>(v) << 1) ^ static_cast<quint64>(v >> 63));
            return;
        }
        case CellKind::Bool:
            Byte(bytes == QByteArrayView("-1") ? TagTrue : TagFalse);
            return;
        case CellKind::Text:
            if (bytes.isEmpty()) {
                Byte(TagEmpty);
                return;
            }
            Byte(TagText);
            Varint(static_cast<quint64>(bytes.size()));
            Raw(bytes.data(), static_cast<std::size_t>(bytes.size()));
            return;
        }
    }

private:
    // Grows the output by doubling, wiping the buffer it leaves.
    void Reserve(std::size_t more)
    {
        const std::size_t need = m_out.size() + more;
        if (need <= m_out.capacity())
            return;
        std::string bigger;
        bigger.reserve(std::max(need, m_out.capacity() * 2));
        bigger.append(m_out);
        sodium_memzero(m_out.data(), m_out.size());
        m_out.swap(bigger);
    }
    void WipeScratch()
    {
        if (!m_scratch.empty())
            sodium_memzero(m_scratch.data(), m_scratch.size());
        m_scratch.clear();
        m_scratch.shrink_to_fit();
    }

    std::string& m_out;
    std::string m_scratch;
    QStringEncoder m_encoder{QStringEncoder::Utf8};
};

struct Truncated {};
// A count or a length beyond the limits of the format (core/FormatLimits.h).
struct BeyondLimits {};

// Fields of one line of text that are to become the cells of one row.
void CheckFieldLimits(const QStringList& fields, const QString& where)
{
    const QString at = where.isEmpty() ? QString() : where + QStringLiteral("：");
    if (fields.size() > limits::kMaxCells)
        throw DataTableError(DataTableError::Reason::Malformed, QString(),
                             at + QStringLiteral("有 %1 个字段，超过上限 %2 个").arg(fields.size()).arg(limits::kMaxCells));
    for (const QString& f : fields) {
        if (f.size() > limits::kMaxCellChars)
            throw DataTableError(DataTableError::Reason::Malformed, QString(),
                                 at + QStringLiteral("一个字段长 %1 个字符，超过上限 %2 个").arg(f.size()).arg(limits::kMaxCellChars));
    }
}

// The UTF-8 of a text as the rows keep it, the bytes QString::toUtf8 gives
// (a surrogate of no pair becomes '?'), in a buffer that is wiped when it
// goes: cells are secrets.
class Utf8Of {
public:
    explicit Utf8Of(QStringView text)
    {
        const std::size_t most = static_cast<std::size_t>(text.size()) * 3;
        char* out = m_small.data();
        if (most > m_small.size()) {
            m_large = std::make_unique<char[]>(most);
            m_largeSize = most;
            out = m_large.get();
        }
        QStringEncoder encoder(QStringEncoder::Utf8);
        char* end = encoder.appendToBuffer(out, text);
        // The encoder writes U+FFFD for a lone surrogate and holds back one
        // at the end: such a text is encoded the way the rest of the
        // program writes it.
        if (encoder.hasError() || (!text.isEmpty() && text.back().isSurrogate())) {
            QByteArray bytes = text.toUtf8();
            std::memcpy(out, bytes.constData(), static_cast<std::size_t>(bytes.size()));
            end = out + bytes.size();
            WipeBytes(bytes);
        }
        m_view = QByteArrayView(out, end - out);
    }
    ~Utf8Of()
    {
        sodium_memzero(m_small.data(), m_small.size());
        if (m_large)
            sodium_memzero(m_large.get(), m_largeSize);
    }
    Utf8Of(const Utf8Of&) = delete;
    Utf8Of& operator=(const Utf8Of&) = delete;
    QByteArrayView View() const { return m_view; }

private:
    std::array<char, 384> m_small{};
    std::unique_ptr<char[]> m_large;
    std::size_t m_largeSize = 0;
    QByteArrayView m_view;
};

} // namespace

namespace detail {

// Wipes blocks a load made and did not hand over (it failed).
struct WipeBlocksOnExit {
    std::vector<CellBlock>& blocks;
    explicit WipeBlocksOnExit(std::vector<CellBlock>& b) : blocks(b) {}
    WipeBlocksOnExit(const WipeBlocksOnExit&) = delete;
    WipeBlocksOnExit& operator=(const WipeBlocksOnExit&) = delete;
    ~WipeBlocksOnExit()
    {
        for (CellBlock& block : blocks)
            sodium_memzero(block.data.get(), block.size);
    }
};

// Gathers one row's cells (slots and bytes) and moves them into a block of
// the table's at the row's end (Finish), so a loaded row costs no
// allocation of its own. `expected` (the bytes of the input) sizes the
// blocks: a small input gets a small block. The scratch is wiped when it
// grows and when the builder ends.
class RowBuilder {
public:
    using Slot = TRow::Slot;
    RowBuilder(std::size_t expected, std::vector<CellBlock>& blocks) : m_expected(expected), m_blocks(blocks) {}
    ~RowBuilder() { WipeScratch(); }
    RowBuilder(const RowBuilder&) = delete;
    RowBuilder& operator=(const RowBuilder&) = delete;

    // A text cell's bytes are kept as they are when they are valid UTF-8;
    // anything else is decoded and encoded again, so that an invalid
    // sequence reads and saves as U+FFFD, as a text set by the program does.
    void Add(int index, CellKind kind, QByteArrayView bytes, std::uint16_t writer, std::uint32_t counter)
    {
        if (kind == CellKind::Text && !bytes.isEmpty() && !bytes.isValidUtf8()) {
            QString decoded = CellText(bytes);
            const Utf8Of clean(decoded);
            WipeString(decoded);
            Append(clean.View());
        } else {
            Append(bytes);
        }
        m_slots.push_back(Slot{Slot::Key(index, kind, true), writer, counter, static_cast<std::uint32_t>(m_used)});
    }
    void AddNumber(int index, qint64 v, std::uint16_t writer, std::uint32_t counter)
    {
        std::array<char, 24> digits{};
        const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), v);
        Add(index, CellKind::Value, QByteArrayView(digits.data(), result.ptr - digits.data()), writer, counter);
    }
    std::size_t Cells() const { return m_slots.size(); }
    // The last cell added, for a stamp set after it was read.
    Slot& Last() { return m_slots.back(); }
    void DropLast()
    {
        const std::uint32_t begin = m_slots.size() > 1 ? m_slots[m_slots.size() - 2].end : 0;
        m_used = begin;
        m_slots.pop_back();
    }
    // Moves the row's cells into a block and points the row there.
    void Finish(TRow& row)
    {
        row.ClearCells();
        if (m_slots.empty()) {
            m_used = 0;
            return;
        }
        const std::size_t slotBytes = m_slots.size() * sizeof(Slot);
        const std::size_t need = (slotBytes + m_used + 3) & ~std::size_t(3);
        if (m_blocks.empty() || m_blockUsed + need > m_blocks.back().size || m_blockOwner != m_blocks.back().data.get()) {
            // A row takes a little more here than in the file (its slots):
            // a small input gets one block of about its size, a large one
            // blocks of a size that leaves little unused at the end.
            const std::size_t size = std::max(need, m_expected < kBlockBytes ? std::max(m_expected * 2, kMinBlockBytes) : kBlockBytes);
            m_blocks.push_back(CellBlock{std::make_unique<char[]>(size), size});
            m_blockOwner = m_blocks.back().data.get();
            m_blockUsed = 0;
        }
        char* at = m_blocks.back().data.get() + m_blockUsed;
        std::memcpy(at, m_slots.data(), slotBytes);
        if (m_used > 0)
            std::memcpy(at + slotBytes, m_bytes.data(), m_used);
        m_blockUsed += need;
        row.m_slots = reinterpret_cast<Slot*>(at); // its bytes follow its slots
        row.m_slotCount = static_cast<std::uint16_t>(m_slots.size());
        m_slots.clear();
        if (m_used > 0)
            sodium_memzero(m_bytes.data(), m_used);
        m_used = 0;
    }

private:
    static constexpr std::size_t kBlockBytes = std::size_t(256) << 10;
    static constexpr std::size_t kMinBlockBytes = 512;
    void Append(QByteArrayView bytes)
    {
        const auto n = static_cast<std::size_t>(bytes.size());
        if (m_used + n > std::numeric_limits<std::uint32_t>::max())
            throw BeyondLimits{};
        if (m_used + n > m_bytes.size()) {
            std::vector<char> bigger(std::max(m_used + n, m_bytes.size() * 2 + 256));
            if (m_used > 0)
                std::memcpy(bigger.data(), m_bytes.data(), m_used);
            WipeScratch();
            m_bytes.swap(bigger);
        }
        if (n > 0)
            std::memcpy(m_bytes.data() + m_used, bytes.data(), n);
        m_used += n;
    }
    void WipeScratch()
    {
        if (!m_bytes.empty())
            sodium_memzero(m_bytes.data(), m_bytes.size());
    }

    std::vector<Slot> m_slots;
    std::vector<char> m_bytes;
    std::size_t m_used = 0;
    std::size_t m_expected;
    std::vector<CellBlock>& m_blocks;
    const char* m_blockOwner = nullptr;
    std::size_t m_blockUsed = 0;
};

} // namespace detail

namespace {

using detail::RowBuilder;

// From this many rows on, a load makes them in parts at once.
constexpr std::size_t kRowsForParts = 20000;
// The input bytes the first text block of a table's property cells is sized for.
constexpr std::size_t kPropTextBudget = 16 * 1024;

// Rows of a format-1 file get identities derived from the installation's
// key argument and their position: rows of those files are only ever
// appended, so the same row of Contact.dat and of its pre-import copy gets
// the same identity, and the copy merges back row by row.
class LegacyRowIds {
public:
    explicit LegacyRowIds(const QString& keyArgument)
    {
        const QByteArray arg = keyArgument.toUtf8();
        static const char domain[] = "Nimbrel.Table.legacy-row-id.v1";
        // Every identity hashes the same prefix: it is hashed once.
        crypto_generichash_init(&m_prefix, reinterpret_cast<const unsigned char*>(domain), sizeof domain - 1, 16);
        crypto_generichash_update(&m_prefix, reinterpret_cast<const unsigned char*>(arg.constData()),
                                  static_cast<std::size_t>(arg.size()));
    }
    void Assign(quint64 position, RowId& id) const
    {
        crypto_generichash_state st = m_prefix;
        crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(&position), sizeof position);
        crypto_generichash_final(&st, id.data(), id.size());
    }

private:
    crypto_generichash_state m_prefix{};
};

class Reader {
public:
    Reader(const char* data, std::size_t size) : m_data(reinterpret_cast<const quint8*>(data)), m_size(size) {}
    std::size_t Left() const { return m_size - m_pos; }
    std::size_t Pos() const { return m_pos; }
    const quint8* Here() const { return m_data + m_pos; }
    quint8 Peek() const
    {
        if (m_pos >= m_size)
            throw Truncated{};
        return m_data[m_pos];
    }
    quint8 Byte()
    {
        if (m_pos >= m_size)
            throw Truncated{};
        return m_data[m_pos++];
    }
    const quint8* Take(std::size_t n)
    {
        if (n > Left())
            throw Truncated{};
        const quint8* p = m_data + m_pos;
        m_pos += n;
        return p;
    }
    quint16 U16() { return qFromLittleEndian<quint16>(Take(2)); }
    quint64 U64() { return qFromLittleEndian<quint64>(Take(8)); }
    quint64 Varint()
    {
        quint64 v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            const quint8 b = Byte();
            v |= static_cast<quint64>(b & 0x7f) << shift;
            if (!(b & 0x80))
                return v;
        }
        throw Truncated{};
    }
    // A count that cannot exceed what is left of the input.
    std::size_t Count(std::size_t minBytesEach = 1)
    {
        const quint64 n = Varint();
        if (n > Left() / std::max<std::size_t>(minBytesEach, 1) + 1)
            throw Truncated{};
        return static_cast<std::size_t>(n);
    }
    qint64 ZigZag()
    {
        const quint64 z = Varint();
        return static_cast<qint64>(z >> 1) ^ -static_cast<qint64>(z & 1);
    }
    // Passes over a cell, checking it as ReadCell does.
    void SkipCell()
    {
        switch (Byte()) {
        case TagText: {
            const std::size_t len = Count();
            if (len > limits::kMaxCellBytes)
                throw BeyondLimits{};
            Take(len);
            return;
        }
        case TagValue:
            Varint();
            return;
        case TagFalse:
        case TagTrue:
        case TagEmpty:
            return;
        default:
            throw Truncated{};
        }
    }
    // Reads a cell as a text of its own (a cell of a chunk).
    void ReadCell(CellData& cell)
    {
        switch (Byte()) {
        case TagText: {
            const std::size_t len = Count();
            if (len > limits::kMaxCellBytes)
                throw BeyondLimits{};
            cell.kind = CellKind::Text;
            cell.text = CellText(QByteArrayView(Take(len), static_cast<qsizetype>(len)));
            return;
        }
        case TagValue: {
            cell.kind = CellKind::Value;
            cell.text = QString::number(ZigZag());
            return;
        }
        case TagFalse:
            cell.kind = CellKind::Bool;
            cell.text = QStringLiteral("0");
            return;
        case TagTrue:
            cell.kind = CellKind::Bool;
            cell.text = QStringLiteral("-1");
            return;
        case TagEmpty:
            cell = CellData{};
            return;
        default:
            throw Truncated{};
        }
    }
    // Reads a cell into the row being built; an empty text is left out
    // unless `keepEmpty` (a stamped slot). Returns false when it was.
    bool ReadCell(RowBuilder& row, int index, std::uint16_t writer, std::uint32_t counter, bool keepEmpty = false)
    {
        switch (Byte()) {
        case TagText: {
            const std::size_t len = Count();
            if (len > limits::kMaxCellBytes)
                throw BeyondLimits{};
            const quint8* p = Take(len);
            if (len == 0 && !keepEmpty)
                return false;
            row.Add(index, CellKind::Text, QByteArrayView(p, static_cast<qsizetype>(len)), writer, counter);
            return true;
        }
        case TagValue:
            row.AddNumber(index, ZigZag(), writer, counter);
            return true;
        case TagFalse:
            row.Add(index, CellKind::Bool, QByteArrayView("0"), writer, counter);
            return true;
        case TagTrue:
            row.Add(index, CellKind::Bool, QByteArrayView("-1"), writer, counter);
            return true;
        case TagEmpty:
            if (!keepEmpty)
                return false;
            row.Add(index, CellKind::Text, QByteArrayView(), writer, counter);
            return true;
        default:
            throw Truncated{};
        }
    }

private:
    const quint8* m_data;
    std::size_t m_size;
    std::size_t m_pos = 0;
};

// Bit i % 8 of byte i / 8 stands for column i, so column 10 is bit 2 of the second byte.
// FromBitmap must use the same order.
std::array<quint8, kBitmapBytes> ToBitmap(const ColumnSet& set)
{
    std::array<quint8, kBitmapBytes> bits{};
    for (std::size_t i = 0; i < set.size(); ++i)
        if (set.test(i))
            bits[i / 8] |= static_cast<quint8>(1u << (i % 8));
    return bits;
}

ColumnSet FromBitmap(const quint8* bits)
{
    ColumnSet set;
    for (std::size_t i = 0; i < set.size(); ++i)
        if (bits[i / 8] & (1u << (i % 8)))
            set.set(i);
    return set;
}

// Columns from 100 upwards are never sealed, and the range check keeps test() from throwing for
// them.
bool InSet(const ColumnSet& set, int index) { return index >= 0 && index < 100 && set.test(static_cast<std::size_t>(index)); }

// --- keys -------------------------------------------------------------------

SecureBytes ColumnKey(const QString& keyArgument)
{
    // The argument is hashed as UTF-8 and no random salt is involved, so the same argument gives
    // the same column key each time. That is what lets sealed cells be opened without storing
    // anything about the key in the file.
    const QByteArray arg = keyArgument.toUtf8();
    SecureBytes key(kKeyBytes);
    crypto_generichash(key.data(), key.size(), reinterpret_cast<const unsigned char*>(arg.constData()),
                       static_cast<std::size_t>(arg.size()), reinterpret_cast<const unsigned char*>(kColumnKeyDomain),
                       sizeof kColumnKeyDomain - 1);
    return key;
}

class TableKeyCache {
public:
    // One cache for the process, created on first use. Its constructor initialises libsodium
    // before drawing the secret.
    static TableKeyCache& Instance()
    {
        static TableKeyCache cache;
        return cache;
    }

    SecureBytes Get(const SecureBytes& keyText, const QString& keyArgument)
    {
        const QByteArray arg = keyArgument.toUtf8();
        // The cache is looked up by a keyed hash, so no key text sits in it.
        std::array<unsigned char, 32> id{};
        crypto_generichash_state st;
        crypto_generichash_init(&st, m_secret.data(), m_secret.size(), id.size());
        const quint64 len = keyText.size();
        crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(&len), sizeof len);
        crypto_generichash_update(&st, keyText.data(), keyText.size());
        crypto_generichash_update(&st, reinterpret_cast<const unsigned char*>(arg.constData()),
                                  static_cast<std::size_t>(arg.size()));
        crypto_generichash_final(&st, id.data(), id.size());

        std::lock_guard<std::mutex> lock(m_mutex);
        auto it = m_keys.find(id);
        if (it != m_keys.end())
            return it->second;
        // A key text of the login's one derivation is a key already: the
        // slow step was paid once at the login.
        if (SecureBytes derived; DecodeDerivedKeyText(keyText, &derived)) {
            SecureBytes key = DerivedTableKey(derived, keyArgument);
            m_keys.emplace(id, key);
            return key;
        }
        std::array<unsigned char, crypto_pwhash_SALTBYTES> salt{};
        crypto_generichash(salt.data(), salt.size(), reinterpret_cast<const unsigned char*>(arg.constData()),
                           static_cast<std::size_t>(arg.size()), reinterpret_cast<const unsigned char*>(kTableSaltDomain),
                           sizeof kTableSaltDomain - 1);
        SecureBytes key(kKeyBytes);
        if (crypto_pwhash(key.data(), key.size(), reinterpret_cast<const char*>(keyText.data()), keyText.size(),
                          salt.data(), kTableKeyOpsLimit, kTableKeyMemLimit, crypto_pwhash_ALG_ARGON2ID13) != 0)
            throw std::runtime_error("table key derivation: out of memory");
        m_keys.emplace(id, key);
        return key;
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_keys.clear();   // SecureBytes wipe themselves
    }

private:
    TableKeyCache() : m_secret(32)
    {
        EnsureSodium();
        randombytes_buf(m_secret.data(), m_secret.size());
    }
    std::mutex m_mutex;
    // Random for each process, so the ids in m_keys have no meaning outside it.
    SecureBytes m_secret;
    std::map<std::array<unsigned char, 32>, SecureBytes> m_keys;
};

// A short value derived one way from the table key and stored in the header. Comparing it first
// lets Deserialize report a wrong key separately from damaged content, which decryption alone
// could not tell apart.
std::array<unsigned char, kKeyCheckBytes> KeyCheck(const SecureBytes& tableKey)
{
    std::array<unsigned char, kKeyCheckBytes> check{};
    crypto_generichash(check.data(), check.size(), reinterpret_cast<const unsigned char*>(kKeyCheckDomain),
                       sizeof kKeyCheckDomain - 1, tableKey.data(), tableKey.size());
    return check;
}

// Used for mode 0 files, over header and body together, so a flipped bit in the header is noticed
// as well.
std::array<unsigned char, kChecksumBytes> Checksum(const char* data, std::size_t size)
{
    std::array<unsigned char, kChecksumBytes> sum{};
    crypto_generichash(sum.data(), sum.size(), reinterpret_cast<const unsigned char*>(data), size,
                       reinterpret_cast<const unsigned char*>(kChecksumDomain), sizeof kChecksumDomain - 1);
    return sum;
}

} // namespace

// ---------------------------------------------------------------------------

ColumnSet ColumnRange(int first, int last)
{
    ColumnSet set;
    // Both ends are inclusive. Parts outside 0 to 99 are cut off: (-2, 1) gives columns 0 and 1,
    // and a first above last gives an empty set.
    for (int i = std::max(first, 0); i <= last && i < 100; ++i)
        set.set(static_cast<std::size_t>(i));
    return set;
}

// Numbers outside 0 to 99 are ignored instead of causing an exception, and duplicates have no
// effect.
ColumnSet Columns(std::initializer_list<int> columns)
{
    ColumnSet set;
    for (const int c : columns)
        if (c >= 0 && c < 100)
            set.set(static_cast<std::size_t>(c));
    return set;
}

DataTableError::DataTableError(Reason reason, const QString& path, const QString& detail)
    : NimbrelError(path, detail), m_reason(reason)
{
}

QString DataTableError::userMessage() const
{
    const QString name = QDir::toNativeSeparators(path());
    switch (m_reason) {
    case Reason::Damaged:
        return QStringLiteral("文件“%1”已损坏，无法读取。").arg(name);
    case Reason::WrongKey:
        return QStringLiteral("文件“%1”无法用当前密码打开。").arg(name);
    case Reason::Foreign:
        return QStringLiteral("文件“%1”不是本程序能识别的数据文件。").arg(name);
    case Reason::NoKey:
        return QStringLiteral("没有密钥，不能读写加密文件“%1”。").arg(name);
    case Reason::NoFile:
        return QStringLiteral("数据表还没有文件名，无法保存。");
    case Reason::WriteFailed:
        return QStringLiteral("无法保存文件“%1”：%2").arg(name, detail());
    case Reason::ReadFailed:
        // The detail is the file layer's cause, in the user's words.
        if (detail().isEmpty())
            return QStringLiteral("无法读取文件“%1”。").arg(name);
        return QStringLiteral("无法读取文件“%1”：%2。").arg(name, detail());
    case Reason::Malformed:
        return QStringLiteral("数据格式错误：%1").arg(QString::fromStdString(what()));
    case Reason::Inconsistent:
        return QStringLiteral("文件“%1”的内容前后不一致，未保存。").arg(name);
    case Reason::Locked:
        return QStringLiteral("文件“%1”没有改动：%2").arg(name, detail());
    case Reason::TooLarge:
        return QStringLiteral("文件“%1”没有保存：%2。请缩短或删除这段内容后再保存。").arg(name, detail());
    }
    return QString::fromStdString(what());
}

QString CellText(QByteArrayView utf8)
{
    if (utf8.isEmpty())
        return QString();
    if (!utf8.startsWith("\xEF\xBB\xBF"))
        return QString::fromUtf8(utf8);
    QString text(utf8.size(), Qt::Uninitialized);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QChar* end = decoder.appendToBuffer(text.data(), utf8);
    text.truncate(end - text.constData());
    return text;
}

qint64 TextToValue(const QString& text, qint64 fallback)
{
    // Most numbers in a store are short plain digits (order, parent, kind):
    // read those directly; everything else goes the general way.
    const qsizetype n = text.size();
    // At most 18 digits means at most 999,999,999,999,999,999, which fits in a qint64, so the loop
    // needs no overflow check. A lone minus sign, spaces or a plus sign leave the fast path and go
    // to toLongLong.
    if (n > 0 && n <= 18) {
        const QChar* c = text.constData();
        const bool negative = c[0] == u'-';
        qsizetype i = negative ? 1 : 0;
        if (i < n) {
            qint64 v = 0;
            for (; i < n && c[i] >= u'0' && c[i] <= u'9'; ++i)
                v = v * 10 + (c[i].unicode() - u'0');
            if (i == n)
                return negative ? -v : v;
        }
    }
    bool ok = false;
    const qint64 v = QStringView(text).trimmed().toLongLong(&ok);
    // Empty, non-numeric and too large texts all end here with the fallback.
    return ok ? v : fallback;
}

// --- TCell ------------------------------------------------------------------

QString TCell::GetText() const
{
    return m_row->Text(m_index);
}

qint64 TCell::GetValue() const { return m_row->Value(m_index); }

bool TCell::GetAsBool() const { return m_row->AsBool(m_index); }

CellKind TCell::GetKind() const
{
    return m_row->Kind(m_index);
}

// TCell holds only a row pointer and an index. The setters are const because they change the row,
// not the handle, and all of them end in TRow::SetCell.
void TCell::SetText(const QString& text) const { m_row->SetCell(m_index, CellData{text, CellKind::Text}); }

void TCell::SetValue(qint64 value) const
{
    std::array<char, 24> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    m_row->SetCellBytes(m_index, CellKind::Value, QByteArrayView(digits.data(), result.ptr - digits.data()));
}

void TCell::SetAsBool(bool value) const
{
    m_row->SetCellBytes(m_index, CellKind::Bool, value ? QByteArrayView("-1") : QByteArrayView("0"));
}

void TCell::Set(const CellData& data) const { m_row->SetCell(m_index, data); }

// --- TRow -------------------------------------------------------------------

TRow::TRow(TDataTable* owner) : m_owner(owner) {}

TRow::TRow(const TRow& other) : m_count(other.m_count)
{
    if (other.m_slotCount == 0)
        return;
    Reshape(other.m_slotCount, other.UsedBytes(), other);
}

TRow::~TRow()
{
    ClearCells();
}

// An edited row's block: its capacities, then room for that many slots, then
// for that many bytes. It is wiped whenever it is let go.
void TRow::Reshape(std::size_t slotCells, std::size_t bytes, const TRow& from)
{
    const std::size_t used = from.UsedBytes();
    auto* raw = new char[sizeof(OwnHead) + slotCells * sizeof(Slot) + bytes];
    auto* head = reinterpret_cast<OwnHead*>(raw);
    head->slotRoom = static_cast<std::uint32_t>(slotCells);
    head->byteRoom = static_cast<std::uint32_t>(bytes);
    auto* cells = reinterpret_cast<Slot*>(raw + sizeof(OwnHead));
    if (from.m_slotCount > 0)
        std::memcpy(static_cast<void*>(cells), from.m_slots, from.m_slotCount * sizeof(Slot));
    if (used > 0)
        std::memcpy(reinterpret_cast<char*>(cells + slotCells), from.Bytes(), used);
    const std::uint16_t count = from.m_slotCount;
    if (&from == this)
        ClearCells();
    m_slots = cells;
    m_slotCount = count;
    m_owns = true;
}

void TRow::Own(std::size_t moreBytes, std::size_t moreSlots)
{
    const std::size_t slotCells = m_slotCount + moreSlots;
    const std::size_t bytes = UsedBytes() + moreBytes;
    if (m_owns && slotCells <= Head()->slotRoom && bytes <= Head()->byteRoom)
        return;
    if (bytes > std::numeric_limits<std::uint32_t>::max())
        throw DataTableError(DataTableError::Reason::TooLarge, m_owner ? m_owner->m_fileName : QString(),
                             QStringLiteral("一行的内容超过 4 GB"));
    std::size_t slotRoom = slotCells;
    std::size_t byteRoom = bytes;
    if (m_owns) {
        // A row that grows as it is filled grows by halves.
        const std::size_t haveSlots = Head()->slotRoom;
        const std::size_t haveBytes = Head()->byteRoom;
        slotRoom = slotCells > haveSlots ? std::max(slotCells, haveSlots + haveSlots / 2 + 1) : haveSlots;
        byteRoom = bytes > haveBytes
            ? std::min<std::size_t>(std::max(bytes, haveBytes * 2), std::numeric_limits<std::uint32_t>::max())
            : haveBytes;
    }
    Reshape(slotRoom, byteRoom, *this);
}

void TRow::ClearCells()
{
    if (m_owns) {
        char* raw = reinterpret_cast<char*>(m_slots) - sizeof(OwnHead);
        const OwnHead* head = Head();
        sodium_memzero(raw, sizeof(OwnHead) + head->slotRoom * sizeof(Slot) + head->byteRoom);
        delete[] raw;
    }
    m_slots = nullptr;
    m_slotCount = 0;
    m_owns = false;
}

void TRow::TakeCells(TRow& other)
{
    ClearCells();
    m_slots = other.m_slots;
    m_slotCount = other.m_slotCount;
    m_owns = other.m_owns;
    other.m_slots = nullptr;
    other.m_slotCount = 0;
    other.m_owns = false;
}

std::uint32_t TRow::Lower(int index) const
{
    const Slot* it =
        std::lower_bound(m_slots, m_slots + m_slotCount, index, [](const Slot& slot, int i) { return slot.Index() < i; });
    return static_cast<std::uint32_t>(it - m_slots);
}

int TRow::SlotOf(int index) const
{
    const std::uint32_t pos = Lower(index);
    return pos < m_slotCount && m_slots[pos].Index() == index ? static_cast<int>(pos) : -1;
}

void TRow::PutAt(std::uint32_t pos, bool replace, int index, CellKind kind, QByteArrayView bytes, std::uint16_t writer,
                 std::uint32_t counter, bool fromFile)
{
    const std::uint32_t begin = Begin(pos);
    const std::uint32_t oldEnd = replace ? m_slots[pos].end : begin;
    const auto newLen = static_cast<std::size_t>(bytes.size());
    const std::size_t oldLen = oldEnd - begin;
    const Slot slot{Slot::Key(index, kind, fromFile), writer, counter, static_cast<std::uint32_t>(begin + newLen)};
    if (replace && newLen == oldLen) {
        // Overwritten where it lies, in a block as in the row's own one.
        if (newLen > 0)
            std::memmove(Bytes() + begin, bytes.data(), newLen);
        m_slots[pos] = slot;
        return;
    }
    const std::size_t used = UsedBytes();
    const std::size_t newUsed = used - oldLen + newLen;
    // Bytes from this row's own block move below: they are copied first.
    std::vector<char> copy;
    const char* from = bytes.data();
    if (m_owns && newLen > 0 && from >= Bytes() && from < Bytes() + Head()->byteRoom) {
        copy.assign(from, from + newLen);
        from = copy.data();
    }
    Own(newLen > oldLen ? newLen - oldLen : 0, replace ? 0 : 1);
    char* b = Bytes();
    if (used > oldEnd)
        std::memmove(b + begin + newLen, b + oldEnd, used - oldEnd);
    if (newLen > 0)
        std::memcpy(b + begin, from, newLen);
    if (newUsed < used)
        sodium_memzero(b + newUsed, used - newUsed);
    if (!copy.empty())
        sodium_memzero(copy.data(), copy.size());
    if (!replace) {
        std::memmove(static_cast<void*>(m_slots + pos + 1), m_slots + pos, (m_slotCount - pos) * sizeof(Slot));
        ++m_slotCount;
    }
    m_slots[pos] = slot;
    const auto delta = static_cast<std::int64_t>(newLen) - static_cast<std::int64_t>(oldLen);
    for (std::uint32_t i = pos + 1; i < m_slotCount; ++i)
        m_slots[i].end = static_cast<std::uint32_t>(m_slots[i].end + delta);
    // A block mostly left empty by a long text that went is made small again.
    if (Head()->byteRoom > 256 && newUsed * 4 < Head()->byteRoom)
        Reshape(Head()->slotRoom, std::max<std::size_t>(newUsed * 2, 64), *this);
}

void TRow::EraseSlots(std::uint32_t from, std::uint32_t to)
{
    if (from >= to)
        return;
    const std::uint32_t begin = Begin(from);
    const std::uint32_t end = m_slots[to - 1].end;
    const std::uint32_t used = UsedBytes();
    Own();
    char* b = Bytes();
    if (used > end)
        std::memmove(b + begin, b + end, used - end);
    if (end > begin)
        sodium_memzero(b + used - (end - begin), end - begin);
    std::memmove(static_cast<void*>(m_slots + from), m_slots + to, (m_slotCount - to) * sizeof(Slot));
    m_slotCount = static_cast<std::uint16_t>(m_slotCount - (to - from));
    for (std::uint32_t i = from; i < m_slotCount; ++i)
        m_slots[i].end -= end - begin;
}

QByteArrayView TRow::Utf8(int index) const
{
    const int pos = SlotOf(index);
    return pos < 0 ? QByteArrayView() : BytesAt(static_cast<std::uint32_t>(pos));
}

CellKind TRow::Kind(int index) const
{
    const int pos = SlotOf(index);
    return pos < 0 ? CellKind::Text : m_slots[pos].Kind();
}

QString TRow::Text(int index) const
{
    const int pos = SlotOf(index);
    if (pos < 0)
        return QString();
    const QByteArrayView bytes = BytesAt(static_cast<std::uint32_t>(pos));
    return m_owner && m_slots[pos].FromFile() ? m_owner->HandOut(bytes) : CellText(bytes);
}

CellData TRow::Data(int index) const
{
    const int pos = SlotOf(index);
    if (pos < 0)
        return CellData{};
    const QByteArrayView bytes = BytesAt(static_cast<std::uint32_t>(pos));
    return CellData{m_owner && m_slots[pos].FromFile() ? m_owner->HandOut(bytes) : CellText(bytes), m_slots[pos].Kind()};
}

qint64 TRow::Value(int index) const
{
    const int pos = SlotOf(index);
    if (pos < 0)
        return 0;
    const QByteArrayView bytes = BytesAt(static_cast<std::uint32_t>(pos));
    if (m_slots[pos].Kind() == CellKind::Bool)
        return bytes == QByteArrayView("-1") ? -1 : 0;
    return BytesToValue(bytes, 0);
}

bool TRow::AsBool(int index) const
{
    const int pos = SlotOf(index);
    if (pos < 0)
        return false;
    const QByteArrayView bytes = BytesAt(static_cast<std::uint32_t>(pos));
    if (m_slots[pos].Kind() == CellKind::Bool)
        return bytes == QByteArrayView("-1");
    const QByteArrayView trimmed = bytes.trimmed();
    if (trimmed.isEmpty())
        return false;
    bool ok = false;
    const qint64 v = trimmed.toLongLong(&ok);
    if (ok)
        return v != 0;
    return trimmed.compare(QByteArrayView("true"), Qt::CaseInsensitive) == 0;
}

void TRow::Touch()
{
    if (m_owner) {
        m_owner->m_changed = true;
        if (m_owner->KeepsStamps())
            m_time = QDateTime::currentMSecsSinceEpoch();
        m_owner->MarkDirty(*this);
    }
}

void TRow::SetCell(int index, const CellData& data)
{
    const Utf8Of bytes(data.text);
    SetCellBytes(index, data.kind, bytes.View());
}

void TRow::PutCell(int index, std::uint16_t writer, std::uint32_t counter, const CellData& data)
{
    const Utf8Of bytes(data.text);
    const std::uint32_t pos = Lower(index);
    PutAt(pos, pos < m_slotCount && m_slots[pos].Index() == index, index, data.kind, bytes.View(), writer, counter, true);
}

void TRow::SetCellBytes(int index, CellKind kind, QByteArrayView bytes)
{
    static_assert(limits::kMaxColumnIndex <= Slot::kIndexMask, "a slot holds every column index");
    if (index < 0 || index > limits::kMaxColumnIndex)
        throw DataTableError(DataTableError::Reason::Malformed, m_owner ? m_owner->m_fileName : QString(),
                             QStringLiteral("列号 %1 超出范围（最大 %2）").arg(index).arg(limits::kMaxColumnIndex));
    const std::uint32_t pos = Lower(index);
    const bool present = pos < m_slotCount && m_slots[pos].Index() == index;
    const bool empty = kind == CellKind::Text && bytes.isEmpty();
    const bool stamps = m_owner && m_owner->KeepsStamps();
    if (index >= m_count) {
        m_count = index + 1;
    } else if (present ? m_slots[pos].Kind() == kind && BytesAt(pos) == bytes : empty) {
        return;
    }
    if (present) {
        if (empty && !stamps)
            EraseSlots(pos, pos + 1);
        else
            PutAt(pos, true, index, kind, bytes, m_slots[pos].writer, m_slots[pos].counter);
    } else if (!empty) {
        PutAt(pos, false, index, kind, bytes, 0, 0);
    }
    // A table that merges keeps a cleared cell as an empty slot with the
    // stamp of the clearing.
    if (stamps && (present || !empty)) {
        m_slots[pos].writer = 0;
        m_slots[pos].counter = m_owner->PendingCounter();
    }
    Touch();
}

void TRow::AddItem(const QString& text) { SetCell(m_count, CellData{text, CellKind::Text}); }

void TRow::AddValue(qint64 value)
{
    TCell(this, m_count).SetValue(value);
}

void TRow::AddBool(bool value)
{
    TCell(this, m_count).SetAsBool(value);
}

void TRow::Reserve(int cells)
{
    if (cells > static_cast<int>(m_slotCount))
        Own(0, static_cast<std::size_t>(cells) - m_slotCount);
}

void TRow::SetItemCount(int count)
{
    count = std::max(count, 0);
    if (count == m_count)
        return;
    m_count = count;
    EraseSlots(Lower(count), m_slotCount);
    Touch();
}

void TRow::Init(const QString& text, const QString& separator)
{
    const QChar sep = separator.isEmpty() ? QLatin1Char(',') : separator.at(0);
    QStringList fields = SplitCsvRecord(text, sep);
    // Checked before anything changes: the row stays as it was.
    CheckFieldLimits(fields, QString());
    ClearCells();
    m_count = 0;
    for (QString& f : fields) {
        AddItem(f);
        WipeString(f);
    }
    Touch();
}

QString TRow::ToString(bool quoteAll, const QString& separator, int count) const
{
    const QChar sep = separator.isEmpty() ? QLatin1Char(',') : separator.at(0);
    const int n = count < 0 ? m_count : std::min(count, m_count);
    QString out;
    for (int i = 0; i < n; ++i) {
        if (i > 0)
            out.append(separator.isEmpty() ? QString(sep) : separator);
        out.append(QuoteCsvField(Text(i), sep, quoteAll));
    }
    return out;
}

// --- TDataTable ---------------------------------------------------------------

TDataTable::TDataTable(const QString& keyArgument, const ColumnSet& columns)
    : m_keyArgument(keyArgument), m_columns(columns), m_props(this)
{
    EnsureSodium();
    RowId me{};
    randombytes_buf(me.data(), me.size());
    m_writers.push_back(me);
    m_seen.push_back(0);
}

TDataTable::~TDataTable()
{
    // The rows point into the blocks: they go first.
    m_rows.clear();
    m_props.ClearCells();
    ReleaseBlocks();
    ReleaseHandOuts(false);
}

QString TDataTable::HandOut(QByteArrayView utf8) const
{
    if (utf8.isEmpty())
        return QString();
    // A UTF-16 text is never longer than its UTF-8 bytes; one more for the
    // zero every QString's data ends with.
    const auto need = static_cast<std::size_t>(utf8.size()) + 1;
    std::lock_guard<std::mutex> lock(m_handOutLock);
    const auto isShared = [](QString& block) { return block.data_ptr().d_ptr()->isShared(); };
    if (!m_handOuts.empty() && !isShared(m_handOuts.back()))
        m_handOutUsed = 0; // nobody holds what was handed out of it
    if (m_handOuts.empty() || m_handOutUsed + need > static_cast<std::size_t>(m_handOuts.back().size())) {
        // Older blocks that nobody holds any more go.
        std::erase_if(m_handOuts, [&isShared](QString& block) {
            if (isShared(block))
                return false;
            QString::DataPointer& d = block.data_ptr();
            sodium_memzero(d.data(), static_cast<std::size_t>(d.size) * sizeof(char16_t));
            return true;
        });
        constexpr std::size_t kHandOutChars = 8192;
        m_handOuts.emplace_back(static_cast<qsizetype>(std::max(need, kHandOutChars)), Qt::Uninitialized);
        m_handOutUsed = 0;
    }
    QString::DataPointer& all = m_handOuts.back().data_ptr();
    char16_t* base = all.data() + m_handOutUsed;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    const QChar* end = decoder.appendToBuffer(reinterpret_cast<QChar*>(base), utf8);
    const auto len = static_cast<std::size_t>(reinterpret_cast<const char16_t*>(end) - base);
    base[len] = 0;
    m_handOutUsed += len + 1;
    all.d_ptr()->ref_.ref();
    return QString(QString::DataPointer(all.d_ptr(), base, static_cast<qsizetype>(len)));
}

void TDataTable::ReleaseHandOuts(bool evenShared)
{
    std::lock_guard<std::mutex> lock(m_handOutLock);
    for (QString& block : m_handOuts) {
        QString::DataPointer& d = block.data_ptr();
        // A text someone still holds past the table's end stays theirs.
        if (evenShared || !d.d_ptr()->isShared())
            sodium_memzero(d.data(), static_cast<std::size_t>(d.size) * sizeof(char16_t));
        block = QString();
    }
    m_handOuts.clear();
    m_handOutUsed = 0;
}

void TDataTable::ReleaseBlocks()
{
    for (detail::CellBlock& block : m_blocks)
        sodium_memzero(block.data.get(), block.size);
    m_blocks.clear();
}

void TDataTable::Wipe()
{
    ReleaseHandOuts(true);
    Clear();
    m_tombstones.clear();
    m_newTombstones = 0;
    m_dirtyRows.clear();
    m_changed = false;
}

void TDataTable::SetWriterId(const RowId& id)
{
    m_writers.front() = id;
}

void TDataTable::MarkDirty(TRow& row)
{
    if (&row == &m_props) {
        m_propsDirty = true;
        return;
    }
    // A row not in the table yet is marked when it is added.
    if (row.m_dirty || row.m_index < 0 || row.m_index >= GetItemCount()
        || m_rows[static_cast<std::size_t>(row.m_index)].get() != &row)
        return;
    row.m_dirty = true;
    m_dirtyRows.push_back(row.m_index);
}

void TDataTable::RebuildDirtyList()
{
    m_dirtyRows.clear();
    for (const auto& row : m_rows)
        if (row->m_dirty)
            m_dirtyRows.push_back(row->m_index);
}

const RowId& TDataTable::GetWriterId() const
{
    return m_writers.front();
}

std::uint32_t TDataTable::PendingCounter() const
{
    return m_seen.front() + 1;
}

// Rows that leave the table by a new content leave tombstones, so that a
// merge does not bring them back from another copy.
void TDataTable::TombstoneAll()
{
    if (!KeepsStamps())
        return;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (const auto& row : m_rows) {
        m_tombstones.push_back(Tombstone{row->m_id, 0, PendingCounter(), now});
        ++m_newTombstones;
    }
}

void TDataTable::SetKeyText(const QString& keyText) { m_keyText = SecureBytes::fromUtf8(keyText); }

void TDataTable::Clear()
{
    m_rows.clear();
    m_dirtyRows.clear();
    m_props.ClearCells();
    ReleaseBlocks();
    ReleaseHandOuts(false);
    m_props.m_count = 0;
    m_carried.reset();
    m_columnCount = 0;
}

void TDataTable::Init(int rows, int columns)
{
    TombstoneAll();
    Clear();
    m_columnCount = std::max(columns, 0);
    m_rows.reserve(static_cast<std::size_t>(std::max(rows, 0)));
    m_changed = true;
}

TRow* TDataTable::InitData(const QStringList& values)
{
    auto row = std::make_unique<TRow>();
    for (const QString& v : values)
        row->AddItem(v);
    // Short rows are padded to the column count, while longer ones are kept as they are.
    if (row->GetItemCount() < m_columnCount)
        row->SetItemCount(m_columnCount);
    return AddItem(std::move(row));
}

void TDataTable::SetPropCount(int count)
{
    m_props.SetItemCount(count);
}

TCell TDataTable::GetProp(int number)
{
    if (number < 0)
        throw std::out_of_range("property number out of range");
    // Asking for a property beyond the end extends the list. This alone does not mark the table as
    // changed; a write through the returned cell does when it alters the data. The returned cell
    // points into the table and must not outlive it.
    if (number >= m_props.m_count)
        m_props.m_count = number + 1;
    return TCell(&m_props, number);
}

// The table keeps ownership. Rows are allocated one by one, so the pointer survives adding and
// sorting rows but not Clear or a new load.
TRow* TDataTable::GetItem(int index) const
{
    if (index < 0 || index >= GetItemCount())
        throw std::out_of_range("row index out of range");
    return m_rows[static_cast<std::size_t>(index)].get();
}

TRow* TDataTable::AddItem(std::unique_ptr<TRow> row)
{
    row->m_owner = this;
    row->m_index = GetItemCount();
    if (row->m_id == RowId{})
        randombytes_buf(row->m_id.data(), row->m_id.size());
    if (KeepsStamps()) {
        for (std::uint32_t i = 0; i < row->m_slotCount; ++i) {
            row->m_slots[i].writer = 0;
            row->m_slots[i].counter = PendingCounter();
        }
        row->m_time = QDateTime::currentMSecsSinceEpoch();
    }
    const bool mark = KeepsStamps() || row->m_dirty;
    row->m_dirty = false;
    m_rows.push_back(std::move(row));
    m_changed = true;
    if (mark)
        MarkDirty(*m_rows.back());
    return m_rows.back().get();
}

TRow* TDataTable::AddItem(const TRow& row) { return AddItem(std::make_unique<TRow>(row)); }

void TDataTable::AddItems(std::vector<std::unique_ptr<TRow>> rows)
{
    // One draw of random bytes and one clock reading for all of them.
    std::size_t withoutId = 0;
    for (const auto& row : rows)
        withoutId += row->m_id == RowId{} ? 1 : 0;
    std::vector<std::uint8_t> ids(withoutId * RowId{}.size());
    if (!ids.empty())
        randombytes_buf(ids.data(), ids.size());
    const bool stamps = KeepsStamps();
    const std::uint32_t counter = PendingCounter();
    const qint64 now = stamps ? QDateTime::currentMSecsSinceEpoch() : 0;
    m_rows.reserve(m_rows.size() + rows.size());
    if (stamps)
        m_dirtyRows.reserve(m_dirtyRows.size() + rows.size());
    auto nextId = ids.cbegin();
    for (auto& row : rows) {
        if (row->m_id == RowId{}) {
            std::copy_n(nextId, row->m_id.size(), row->m_id.begin());
            nextId += static_cast<std::ptrdiff_t>(row->m_id.size());
        }
        row->m_owner = this;
        row->m_index = GetItemCount();
        if (stamps) {
            for (std::uint32_t i = 0; i < row->m_slotCount; ++i) {
                row->m_slots[i].writer = 0;
                row->m_slots[i].counter = counter;
            }
            row->m_time = now;
        }
        const bool mark = stamps || row->m_dirty;
        row->m_dirty = false;
        m_rows.push_back(std::move(row));
        if (mark)
            MarkDirty(*m_rows.back());
    }
    if (!rows.empty())
        m_changed = true;
}

int TDataTable::IndexOfText(int column, const QString& text) const
{
    const Utf8Of needle(text);
    for (const auto& row : m_rows)
        if (row->Utf8(column) == needle.View())
            return row->m_index;
    return -1;
}

int TDataTable::IndexOfText(int column1, const QString& text1, int column2, const QString& text2) const
{
    const Utf8Of needle1(text1);
    const Utf8Of needle2(text2);
    for (const auto& row : m_rows)
        if (row->Utf8(column1) == needle1.View() && row->Utf8(column2) == needle2.View())
            return row->m_index;
    return -1;
}

int TDataTable::IndexOfValue(int column, qint64 value) const
{
    for (const auto& row : m_rows)
        if (row->Value(column) == value)
            return row->m_index;
    return -1;
}

std::unique_ptr<TRow> TDataTable::MakeRow(int column) const
{
    auto out = std::make_unique<TRow>();
    for (const auto& row : m_rows)
        out->SetCellBytes(out->m_count, row->Kind(column), row->Utf8(column));
    return out;
}

std::unique_ptr<TDataTable> TDataTable::MakeDT(int column1, const QString& value1, int column2, const QString& value2,
                                               int* number) const
{
    auto out = std::make_unique<TDataTable>(m_keyArgument, m_columns);
    out->m_columnCount = m_columnCount;
    const Utf8Of needle1(value1);
    const Utf8Of needle2(value2);
    for (const auto& row : m_rows)
        if (row->Utf8(column1) == needle1.View() && row->Utf8(column2) == needle2.View())
            out->AddItem(*row);
    if (number)
        *number = out->GetItemCount();
    return out;
}

void TDataTable::Sort(int)
{
    std::stable_sort(m_rows.begin(), m_rows.end(),
                     [](const std::unique_ptr<TRow>& a, const std::unique_ptr<TRow>& b) { return a->Value(0) < b->Value(0); });
    for (std::size_t i = 0; i < m_rows.size(); ++i)
        m_rows[i]->m_index = static_cast<int>(i);
    RebuildDirtyList();
    m_changed = true;
}

std::set<qint64> TDataTable::GetColValueSet(int column, const QString& value, int valueColumn) const
{
    std::set<qint64> out;
    const Utf8Of needle(value);
    for (const auto& row : m_rows)
        if (row->Utf8(column) == needle.View())
            out.insert(row->Value(valueColumn));
    return out;
}

// --- text form ----------------------------------------------------------------

QString TDataTable::ToText() const
{
    QString out = QStringLiteral("NIMBREL-TABLE 1\r\n");
    auto line = [&out](QChar tag, const TRow& row) {
        out.append(tag);
        for (int i = 0; i < row.GetItemCount(); ++i) {
            out.append(QLatin1Char(','));
            out.append(QuoteCsvField(row.Text(i)));
        }
        out.append(QLatin1String("\r\n"));
    };
    if (m_props.GetItemCount() > 0)
        line(QLatin1Char('P'), m_props);
    for (const auto& row : m_rows)
        line(QLatin1Char('R'), *row);
    return out;
}

void TDataTable::Init(const QString& text)
{
    const QString where = QStringLiteral("数据表的文本形式");
    qsizetype pos = 0;
    QStringList fields;
    // Header line.
    if (!ReadCsvRecord(text, pos, QLatin1Char(','), fields, CsvStrictness::Strict) || fields.size() != 1
        || fields[0].trimmed() != QLatin1String("NIMBREL-TABLE 1"))
        throw DataTableError(DataTableError::Reason::Malformed, where, QStringLiteral("缺少第一行的格式标记"));
    TRow props;
    std::vector<std::unique_ptr<TRow>> rows;
    int columns = 0;
    int lineNo = 1;
    bool sawProps = false;
    while (pos < text.size()) {
        ++lineNo;
        const qsizetype start = pos;
        if (text[pos] == QLatin1Char('#')) {
            while (pos < text.size() && text[pos] != QLatin1Char('\n'))
                ++pos;
            ++pos;
            continue;
        }
        if (!ReadCsvRecord(text, pos, QLatin1Char(','), fields, CsvStrictness::Strict))
            throw DataTableError(DataTableError::Reason::Malformed, where, QStringLiteral("第 %1 行的引号不成对").arg(lineNo));
        if (fields.size() == 1 && fields[0].isEmpty() && !text.mid(start, pos - start).contains(QLatin1Char('"')))
            continue;   // blank line
        const QString tag = fields.takeFirst();
        CheckFieldLimits(fields, QStringLiteral("第 %1 行").arg(lineNo));
        TRow* target = nullptr;
        if (tag == QLatin1String("P")) {
            if (sawProps)
                throw DataTableError(DataTableError::Reason::Malformed, where,
                                     QStringLiteral("第 %1 行是第二个属性行").arg(lineNo));
            sawProps = true;
            target = &props;
        } else if (tag == QLatin1String("R")) {
            rows.push_back(std::make_unique<TRow>());
            target = rows.back().get();
            columns = std::max(columns, static_cast<int>(fields.size()));
        } else {
            throw DataTableError(DataTableError::Reason::Malformed, where, QStringLiteral("第 %1 行的类型无法识别").arg(lineNo));
        }
        for (const QString& f : fields)
            target->AddItem(f);
    }
    TombstoneAll();
    Clear();
    m_columnCount = columns;
    m_props.TakeCells(props);
    m_props.m_count = props.m_count;
    for (auto& row : rows)
        AddItem(std::move(row));
    m_changed = true;
}

// --- saving and loading -------------------------------------------------------

QByteArray TDataTable::Serialize() const
{
    const bool carried = m_carried && m_columns.none();
    const ColumnSet sealed = carried ? m_carried->columns : m_columns;
    if (carried) {
        // The carried block only fits rows whose sealed cells are as loaded.
        if (m_carried->sealedPerRow.size() != m_rows.size())
            throw DataTableError(DataTableError::Reason::Inconsistent, m_fileName,
                                 QStringLiteral("保存期间行被改动，加密列无法原样写回"));
        for (std::size_t r = 0; r < m_rows.size(); ++r) {
            std::uint32_t n = 0;
            for (int i = 0; i < m_rows[r]->GetItemCount() && i < 100; ++i)
                n += InSet(sealed, i) ? 1 : 0;
            if (n != m_carried->sealedPerRow[r])
                throw DataTableError(DataTableError::Reason::Inconsistent, m_fileName,
                                     QStringLiteral("保存期间行被改动，加密列无法原样写回"));
        }
    }

    // The sealed cells first, in a block of their own, then the rows.
    std::string rowsPart;
    rowsPart.reserve(64 + m_rows.size() * 128);
    std::string sealedPlain;
    Writer w(rowsPart);
    Writer sw(sealedPlain);
    const bool anySealed = sealed.any();
    w.Varint(m_rows.size());
    for (const auto& row : m_rows) {
        const int n = row->GetItemCount();
        w.Varint(static_cast<quint64>(n));
        // Walk the stored cells alongside the columns.
        std::uint32_t slot = 0;
        for (int i = 0; i < n; ++i) {
            const bool stored = slot < row->m_slotCount && row->m_slots[slot].Index() == i;
            const CellKind kind = stored ? row->m_slots[slot].Kind() : CellKind::Text;
            const QByteArrayView bytes = stored ? row->BytesAt(slot) : QByteArrayView();
            if (stored)
                ++slot;
            if (anySealed && InSet(sealed, i)) {
                if (!carried)
                    sw.CellBytes(kind, bytes);
            } else {
                w.CellBytes(kind, bytes);
            }
        }
    }
    std::string body;
    body.reserve(rowsPart.size() + sealedPlain.size() + 256);
    Writer b(body);
    b.Varint(static_cast<quint64>(m_columnCount));
    b.Varint(static_cast<quint64>(m_props.GetItemCount()));
    for (int i = 0; i < m_props.GetItemCount(); ++i)
        b.CellBytes(m_props.Kind(i), m_props.Utf8(i));
    if (carried) {
        b.Varint(static_cast<quint64>(m_carried->block.size()));
        b.Raw(m_carried->block.constData(), static_cast<std::size_t>(m_carried->block.size()));
    } else if (anySealed) {
        const SecureBytes key = ColumnKey(m_keyArgument);
        std::string block(kNonceBytes + sealedPlain.size() + kTagBytes, '\0');
        auto* nonce = reinterpret_cast<unsigned char*>(block.data());
        randombytes_buf(nonce, kNonceBytes);
        unsigned long long len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(nonce + kNonceBytes, &len,
                                                   reinterpret_cast<const unsigned char*>(sealedPlain.data()),
                                                   sealedPlain.size(), nullptr, 0, nullptr, nonce, key.data());
        sodium_memzero(sealedPlain.data(), sealedPlain.size());
        b.Varint(block.size());
        b.Raw(block.data(), block.size());
    } else {
        b.Varint(0);
    }
    b.Raw(rowsPart.data(), rowsPart.size());
    sodium_memzero(rowsPart.data(), rowsPart.size());

    const bool encrypted = m_mode == TableMode::Encrypted;
    std::string head;
    Writer h(head);
    h.Raw(kMagic, sizeof kMagic);
    h.U16(kFormatVersion);
    h.Byte(encrypted ? 6 : 0);
    h.Byte(0);
    const auto bitmap = ToBitmap(sealed);
    h.Raw(bitmap.data(), bitmap.size());
    QByteArray file;
    if (encrypted) {
        const SecureBytes key = TableKeyCache::Instance().Get(m_keyText, m_keyArgument);
        const auto check = KeyCheck(key);
        h.Raw(check.data(), check.size());
        std::array<unsigned char, kNonceBytes> nonce{};
        randombytes_buf(nonce.data(), nonce.size());
        h.Raw(nonce.data(), nonce.size());
        h.U64(body.size() + kTagBytes);
        file.resize(static_cast<qsizetype>(head.size()) + static_cast<qsizetype>(body.size())
                    + static_cast<qsizetype>(kTagBytes));
        std::memcpy(file.data(), head.data(), head.size());
        unsigned long long len = 0;
        crypto_aead_xchacha20poly1305_ietf_encrypt(
            reinterpret_cast<unsigned char*>(file.data() + head.size()), &len,
            reinterpret_cast<const unsigned char*>(body.data()), body.size(),
            reinterpret_cast<const unsigned char*>(head.data()), head.size(), nullptr, nonce.data(), key.data());
    } else {
        h.U64(body.size());
        file.resize(static_cast<qsizetype>(head.size()) + static_cast<qsizetype>(body.size())
                    + static_cast<qsizetype>(kChecksumBytes));
        std::memcpy(file.data(), head.data(), head.size());
        std::memcpy(file.data() + head.size(), body.data(), body.size());
        const auto sum = Checksum(file.constData(), head.size() + body.size());
        std::memcpy(file.data() + head.size() + body.size(), sum.data(), sum.size());
    }
    sodium_memzero(body.data(), body.size());
    return file;
}

void TDataTable::Deserialize(QByteArray file, const QString& path)
{
    using R = DataTableError::Reason;
    const std::size_t fixedHeader = sizeof kMagic + 2 + 1 + 1 + kBitmapBytes;
    if (static_cast<std::size_t>(file.size()) < sizeof kMagic || std::memcmp(file.constData(), kMagic, sizeof kMagic) != 0)
        throw DataTableError(R::Foreign, path, QStringLiteral("不是本程序的数据表文件"));
    if (static_cast<std::size_t>(file.size()) < fixedHeader)
        throw DataTableError(R::Damaged, path, QStringLiteral("文件不完整（被截断）"));
    Reader head(file.constData(), static_cast<std::size_t>(file.size()));
    ColumnSet sealed;
    quint8 mode = 0;
    QByteArray plainBody;
    try {
        head.Take(sizeof kMagic);
        if (head.U16() != kFormatVersion)
            throw DataTableError(R::Foreign, path, QStringLiteral("文件格式的版本无法识别（可能由更新版本的程序写入）"));
        mode = head.Byte();
        if (head.Byte() != 0 || (mode != 0 && mode != 6))
            throw DataTableError(R::Foreign, path, QStringLiteral("文件的加密方式无法识别"));
        sealed = FromBitmap(head.Take(kBitmapBytes));
        // A store's format-1 file names its protected columns: another
        // store's file has other ones.
        if (m_kind != StoreKind::None && m_columns.any() && sealed != m_columns)
            throw DataTableError(R::Foreign, path, QStringLiteral("这是另一种数据的文件"));
        if (mode == TableMode::Encrypted) {
            if (m_mode != TableMode::Encrypted || m_keyText.empty())
                throw DataTableError(R::NoKey, path, QStringLiteral("文件已加密，但打开时没有密钥"));
            const quint8* check = head.Take(kKeyCheckBytes);
            const quint8* nonce = head.Take(kNonceBytes);
            const quint64 len = head.U64();
            const std::size_t headerSize = head.Pos();
            if (len != head.Left() || len < kTagBytes)
                throw DataTableError(R::Damaged, path, QStringLiteral("文件不完整（被截断）"));
            const SecureBytes key = TableKeyCache::Instance().Get(m_keyText, m_keyArgument);
            const auto expected = KeyCheck(key);
            if (sodium_memcmp(expected.data(), check, kKeyCheckBytes) != 0)
                throw DataTableError(R::WrongKey, path, QStringLiteral("文件用另一个密码加密"));
            head.Take(static_cast<std::size_t>(len));
            // Decrypted where it lies (the tag is checked first, so a file
            // that fails keeps its bytes), then the header is cut off.
            std::array<unsigned char, kNonceBytes> bodyNonce{};
            std::memcpy(bodyNonce.data(), nonce, kNonceBytes);
            const QByteArray header = file.left(static_cast<qsizetype>(headerSize));
            auto* cipher = reinterpret_cast<unsigned char*>(file.data()) + headerSize;
            unsigned long long plainLen = 0;
            if (crypto_aead_xchacha20poly1305_ietf_decrypt(cipher, &plainLen, nullptr, cipher, len,
                                                           reinterpret_cast<const unsigned char*>(header.constData()), headerSize,
                                                           bodyNonce.data(), key.data())
                != 0)
                throw DataTableError(R::Damaged, path, QStringLiteral("内容校验未通过，文件被改动或损坏"));
            file.truncate(static_cast<qsizetype>(headerSize + plainLen));
            file.remove(0, static_cast<qsizetype>(headerSize));
            plainBody = std::move(file);
        } else {
            if (m_mode == TableMode::Encrypted)
                throw DataTableError(R::Foreign, path, QStringLiteral("文件应当加密，实际却未加密"));
            const quint64 len = head.U64();
            if (len + kChecksumBytes != head.Left())
                throw DataTableError(R::Damaged, path, QStringLiteral("文件不完整（被截断）"));
            const std::size_t covered = head.Pos() + static_cast<std::size_t>(len);
            const auto sum = Checksum(file.constData(), covered);
            head.Take(static_cast<std::size_t>(len));
            if (sodium_memcmp(sum.data(), head.Take(kChecksumBytes), kChecksumBytes) != 0)
                throw DataTableError(R::Damaged, path, QStringLiteral("校验和不符"));
            plainBody = file.mid(static_cast<qsizetype>(covered - len), static_cast<qsizetype>(len));
        }
    } catch (const Truncated&) {
        throw DataTableError(R::Damaged, path, QStringLiteral("文件不完整（被截断）"));
    }

    // The body is authentic from here on; a fault now means a writer bug or
    // an altered unencrypted file.
    TRow props;
    std::vector<std::unique_ptr<TRow>> rows;
    std::vector<detail::CellBlock> blocks;
    const detail::WipeBlocksOnExit wipeBlocks{blocks};
    std::unique_ptr<Carried> carried;
    int columnCount = 0;
    try {
        Reader r(plainBody.constData(), static_cast<std::size_t>(plainBody.size()));
        const quint64 columns = r.Varint();
        const std::size_t propCount = r.Count();
        if (columns > static_cast<quint64>(limits::kMaxCells) || propCount > static_cast<std::size_t>(limits::kMaxCells))
            throw BeyondLimits{};
        columnCount = static_cast<int>(columns);
        // The property cells are few and small: a small block holds them.
        {
            RowBuilder texts(kPropTextBudget, blocks);
            for (std::size_t i = 0; i < propCount; ++i)
                r.ReadCell(texts, static_cast<int>(i), 0, 0);
            texts.Finish(props);
        }
        props.m_count = static_cast<int>(propCount);
        // The sealed block comes before the rows.
        const std::size_t blockLen = r.Count();
        const quint8* block = r.Take(blockLen);
        const bool anySealed = sealed.any();
        const bool carry = anySealed && m_columns.none();
        // The sealed block is decrypted where it lies in the body (which is
        // wiped as a whole at the end).
        const quint8* sealedPlain = nullptr;
        std::size_t sealedLen = 0;
        if (anySealed && !carry) {
            if (blockLen < kNonceBytes + kTagBytes)
                throw Truncated{};
            const SecureBytes key = ColumnKey(m_keyArgument);
            auto* inPlace = reinterpret_cast<unsigned char*>(plainBody.data())
                + (block - reinterpret_cast<const quint8*>(plainBody.constData()));
            std::array<unsigned char, kNonceBytes> blockNonce{};
            std::memcpy(blockNonce.data(), inPlace, kNonceBytes);
            unsigned long long plainLen = 0;
            if (crypto_aead_xchacha20poly1305_ietf_decrypt(inPlace + kNonceBytes, &plainLen, nullptr, inPlace + kNonceBytes,
                                                           blockLen - kNonceBytes, nullptr, 0, blockNonce.data(), key.data())
                != 0)
                throw DataTableError(R::WrongKey, path, QStringLiteral("加密列用另一个密钥参数写入"));
            sealedPlain = inPlace + kNonceBytes;
            sealedLen = static_cast<std::size_t>(plainLen);
        } else if (!anySealed && blockLen != 0) {
            throw Truncated{};
        }
        Reader s(reinterpret_cast<const char*>(sealedPlain ? sealedPlain : block), sealedLen);

        const std::size_t rowCount = r.Count();
        if (rowCount > static_cast<std::size_t>(limits::kMaxRows))
            throw BeyondLimits{};
        // One pass checks the rows and finds where each part of them begins
        // in the body and in the sealed block; each part's rows are made
        // (a large table in up to four parts) as soon as the pass is beyond
        // it. The texts of a row's cells are pointed into a block at the end
        // of the row, so the slots stay where they are until then.
        const std::size_t parts =
            rowCount < kRowsForParts ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
        const auto firstOf = [&](std::size_t part) { return rowCount * part / parts; };
        std::vector<std::size_t> bodyAt(parts + 1);
        std::vector<std::size_t> sealedAt(parts + 1);
        std::vector<std::vector<detail::CellBlock>> partBlocks(parts);
        std::vector<std::exception_ptr> faults(parts);
        std::vector<std::uint32_t> sealedPerRow(carry ? rowCount : 0);
        rows.resize(rowCount);
        const quint8* const bodyBase = r.Here() - r.Pos();
        const quint8* const sealedBase = s.Here() - s.Pos();
        const LegacyRowIds legacyIds(m_keyArgument);
        const auto makeRows = [&](std::size_t part) {
            try {
                Reader pr(reinterpret_cast<const char*>(bodyBase + bodyAt[part]), bodyAt[part + 1] - bodyAt[part]);
                Reader ps(reinterpret_cast<const char*>(sealedBase + sealedAt[part]), sealedAt[part + 1] - sealedAt[part]);
                RowBuilder partTexts(pr.Left() + ps.Left(), partBlocks[part]);
                for (std::size_t k = firstOf(part); k < firstOf(part + 1); ++k) {
                    const quint64 cells = pr.Varint();
                    if (cells > static_cast<quint64>(limits::kMaxCells))
                        throw BeyondLimits{};
                    const auto n = static_cast<std::size_t>(cells);
                    std::uint32_t sealedCells = 0;
                    for (std::size_t i = 0; i < n; ++i) {
                        const bool inSealed = anySealed && InSet(sealed, static_cast<int>(i));
                        sealedCells += inSealed ? 1 : 0;
                        if (inSealed && carry)
                            continue;
                        (inSealed ? ps : pr).ReadCell(partTexts, static_cast<int>(i), 0, 0);
                    }
                    auto row = std::make_unique<TRow>();
                    partTexts.Finish(*row);
                    row->m_count = static_cast<int>(n);
                    legacyIds.Assign(k, row->m_id);
                    rows[k] = std::move(row);
                    if (carry)
                        sealedPerRow[k] = sealedCells;
                }
                if (pr.Left() != 0 || ps.Left() != 0)
                    throw Truncated{};
            } catch (...) {
                faults[part] = std::current_exception();
            }
        };
        {
            // Joined before anything leaves this block, a fault of the pass too.
            std::vector<std::jthread> workers;
            bodyAt[0] = r.Pos();
            sealedAt[0] = s.Pos();
            // The pass ends where the last part begins: that part, like a
            // table made in one part, checks as it reads.
            std::size_t next = 1;
            for (std::size_t k = 0; next < parts; ++k) {
                if (k == firstOf(next)) {
                    bodyAt[next] = r.Pos();
                    sealedAt[next] = s.Pos();
                    try {
                        workers.emplace_back(makeRows, next - 1);
                    } catch (const std::system_error&) {
                        makeRows(next - 1); // no thread to be had: the part is made here
                    }
                    if (++next == parts)
                        break;
                }
                const quint64 n = r.Varint();
                if (n > static_cast<quint64>(limits::kMaxCells))
                    throw BeyondLimits{};
                for (std::size_t i = 0; i < n; ++i) {
                    const bool inSealed = anySealed && InSet(sealed, static_cast<int>(i));
                    if (!(inSealed && carry))
                        (inSealed ? s : r).SkipCell();
                }
            }
            // The last part runs to the ends of both, and checks it reaches them.
            bodyAt[parts] = r.Pos() + r.Left();
            sealedAt[parts] = s.Pos() + s.Left();
            makeRows(parts - 1);
        }
        for (std::vector<detail::CellBlock>& part : partBlocks)
            blocks.insert(blocks.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
        for (const std::exception_ptr& fault : faults)
            if (fault)
                std::rethrow_exception(fault);
        if (carry) {
            carried = std::make_unique<Carried>();
            carried->columns = sealed;
            carried->block = QByteArray(reinterpret_cast<const char*>(block), static_cast<qsizetype>(blockLen));
            carried->sealedPerRow = std::move(sealedPerRow);
        }
    } catch (const Truncated&) {
        sodium_memzero(plainBody.data(), static_cast<std::size_t>(plainBody.size()));
        throw DataTableError(R::Damaged, path, QStringLiteral("内容前后不一致"));
    } catch (const BeyondLimits&) {
        sodium_memzero(plainBody.data(), static_cast<std::size_t>(plainBody.size()));
        throw DataTableError(R::Damaged, path, QStringLiteral("超出文件格式的上限"));
    } catch (...) {
        // Sealed columns under another key argument, or no memory left.
        sodium_memzero(plainBody.data(), static_cast<std::size_t>(plainBody.size()));
        throw;
    }
    sodium_memzero(plainBody.data(), static_cast<std::size_t>(plainBody.size()));

    Clear();
    m_columnCount = columnCount;
    m_blocks = std::move(blocks);
    m_props.TakeCells(props);
    m_props.m_count = props.m_count;
    m_rows = std::move(rows);
    for (std::size_t i = 0; i < m_rows.size(); ++i) {
        m_rows[i]->m_owner = this;
        m_rows[i]->m_index = static_cast<int>(i);
    }
    m_carried = std::move(carried);
}

// --- format 2 ------------------------------------------------------------------
// See core/StoreFormat.md. Header (80 bytes, in the clear, the associated
// data of the base and part of that of every record):
//   magic "NIMBRELT" | u16 version 2 | u8 mode 6 | u8 store kind
//   | 16-byte file id | u32 key generation | 16-byte key check
//   | 24-byte nonce | u64 base length
// then the sealed base, then journal records: u32 length | 24-byte nonce |
// ciphertext, each sealed with header | u64 position | previous tag as
// associated data. Base and records hold a chunk (see EncodeChunk).

namespace {

constexpr quint16 kFormatVersion2 = 2;
constexpr std::size_t kHeader2Bytes = 8 + 2 + 1 + 1 + 16 + 4 + kKeyCheckBytes + kNonceBytes + 8;
[[maybe_unused]] constexpr std::size_t kFileIdOffset = 12;
[[maybe_unused]] constexpr std::size_t kKeyGenOffset = 28;
constexpr std::size_t kKeyCheckOffset = 32;
constexpr quint8 TagRowRef = 5;
// A journal longer than half its base (and than this) is folded into a new base.
constexpr qint64 kMinJournalBeforeCompaction = 64 * 1024;
constexpr qint64 kV1CopyDays = 30;
const QString kV1Suffix = QStringLiteral(".v1");
// From this size on (some 35 000 contacts), a load gives the memory it freed
// back to the system.
constexpr qsizetype kLargeFileBytes = qsizetype(8) << 20;

// The format-1 original a migration keeps: in this device's own folder, so
// that a sync engine never carries it to the other devices.
QString FormatOneCopyPath(const QString& path)
{
    return DeviceFilePath(path, QFileInfo(path).fileName() + kV1Suffix);
}

using Tag = std::array<quint8, kTagBytes>;

// Row numbers by row identity, for resolving the rows a load's cells name:
// open addressing in one array of row numbers (identities are random, so
// their first bytes hash them), the identities themselves kept once, in row
// order.
class RowIndex {
public:
    // Takes the identities of rows 0..n-1 over; Add indexes each row.
    explicit RowIndex(std::vector<RowId> ids) : m_ids(std::move(ids))
    {
        std::size_t size = 16;
        while (size < m_ids.size() * 2)
            size *= 2;
        m_mask = size - 1;
        m_slots.assign(size, -1);
    }
    // False when the row's identity is there already (another row's).
    bool Add(int row)
    {
        const RowId& id = m_ids[static_cast<std::size_t>(row)];
        for (std::size_t i = Hash(id);; i = (i + 1) & m_mask) {
            int& e = m_slots[i];
            if (e < 0) {
                e = row;
                return true;
            }
            if (m_ids[static_cast<std::size_t>(e)] == id)
                return false;
        }
    }
    int Find(const RowId& id) const
    {
        for (std::size_t i = Hash(id);; i = (i + 1) & m_mask) {
            const int e = m_slots[i];
            if (e < 0 || m_ids[static_cast<std::size_t>(e)] == id)
                return e;
        }
    }

private:
    std::size_t Hash(const RowId& id) const
    {
        std::uint64_t h = 0;
        std::memcpy(&h, id.data(), sizeof h);
        return static_cast<std::size_t>(h * 0x9E3779B97F4A7C15ULL >> 20) & m_mask;
    }
    std::vector<RowId> m_ids;
    std::vector<int> m_slots;
    std::size_t m_mask = 0;
};

// A row of a chunk, the same bytes whether it comes from a chunk or
// straight from a table's rows: `cells` in column order, each with its
// index and stamp; `writeCell` writes a cell's tag and content.
template <typename CellList, typename WriteCell>
void EncodeRow(Writer& w, const RowId& id, std::uint8_t flags, qint64 time, int count, const CellList& cells,
               WriteCell&& writeCell)
{
    w.Raw(id.data(), id.size());
    w.Byte(flags);
    w.Varint(static_cast<quint64>(std::max<qint64>(time, 0)));
    w.Varint(static_cast<quint64>(std::max(count, 0)));
    // Cells written by one save share the row's stamp (that of its first cell).
    const std::uint32_t rowWriter = cells.empty() ? 0 : cells.front().writer;
    const std::uint32_t rowCounter = cells.empty() ? 0 : cells.front().counter;
    w.Varint(rowWriter);
    w.Varint(rowCounter);
    w.Varint(cells.size());
    for (const auto& c : cells) {
        const bool own = c.writer != rowWriter || c.counter != rowCounter;
        w.Varint((static_cast<quint64>(c.index) << 1) | (own ? 1 : 0));
        if (own) {
            w.Varint(c.writer);
            w.Varint(c.counter);
        }
        writeCell(c);
    }
}

void EncodeRow(Writer& w, const ChunkRow& row)
{
    EncodeRow(w, row.id, row.flags, row.time, row.count, row.cells, [&w](const ChunkCell& c) {
        if (c.isRef) {
            w.Byte(TagRowRef);
            w.Raw(c.ref.data(), c.ref.size());
        } else {
            w.Cell(c.data);
        }
    });
}

// A chunk: column count | writers with their counters | properties |
// rows | tombstones.
std::string EncodeChunk(const TableChunk& chunk)
{
    std::string out;
    out.reserve(256 + chunk.rows.size() * 160);
    Writer w(out);
    w.Varint(static_cast<quint64>(std::max(chunk.columnCount, 0)));
    w.Varint(chunk.writers.size());
    for (std::size_t i = 0; i < chunk.writers.size(); ++i) {
        w.Raw(chunk.writers[i].data(), chunk.writers[i].size());
        w.Varint(i < chunk.seen.size() ? chunk.seen[i] : 0);
    }
    w.Byte(chunk.hasProps ? 1 : 0);
    if (chunk.hasProps)
        EncodeRow(w, chunk.props);
    w.Varint(chunk.rows.size());
    for (const ChunkRow& row : chunk.rows)
        EncodeRow(w, row);
    w.Varint(chunk.tombstones.size());
    for (const ChunkTombstone& t : chunk.tombstones) {
        w.Raw(t.id.data(), t.id.size());
        w.Varint(t.writer);
        w.Varint(t.counter);
        w.Varint(static_cast<quint64>(std::max<qint64>(t.time, 0)));
    }
    return out;
}

RowId TakeId(Reader& r)
{
    RowId id{};
    std::memcpy(id.data(), r.Take(id.size()), id.size());
    return id;
}

std::uint32_t Counter(Reader& r)
{
    const quint64 v = r.Varint();
    if (v > 0xffffffffu)
        throw Truncated{};
    return static_cast<std::uint32_t>(v);
}

// Reads one row of a chunk into `sink`: sink.Head (id, flags, time, count,
// stored cells) first, then per cell sink.Cell (index, writer, counter,
// reader), which reads the cell (or passes over it, checking it), or
// sink.Ref (row id) for a cell naming a row, and sink.End at the row's end.
template <typename Sink> void DecodeRow(Reader& r, std::size_t writers, Sink& sink)
{
    const RowId id = TakeId(r);
    const std::uint8_t flags = r.Byte();
    const auto time = static_cast<qint64>(r.Varint() & 0x7fffffffffffffffULL);
    const quint64 count = r.Varint();
    if (count > static_cast<quint64>(limits::kMaxCells))
        throw Truncated{};
    const std::uint32_t rowWriter = Counter(r);
    const std::uint32_t rowCounter = Counter(r);
    const std::size_t n = r.Count(2);
    sink.Head(id, flags, time, static_cast<int>(count), n);
    int last = -1;
    for (std::size_t k = 0; k < n; ++k) {
        const quint64 key = r.Varint();
        const quint64 index = key >> 1;
        if (index >= count || static_cast<int>(index) <= last)
            throw Truncated{};
        last = static_cast<int>(index);
        std::uint32_t writer = rowWriter;
        std::uint32_t counter = rowCounter;
        if (key & 1) {
            writer = Counter(r);
            counter = Counter(r);
        }
        if (counter != 0 && writer >= writers)
            throw Truncated{};
        if (r.Peek() == TagRowRef) {
            r.Byte();
            sink.Ref(last, writer, counter, TakeId(r));
        } else {
            sink.Cell(last, writer, counter, r);
        }
    }
    sink.End();
}

// A row as a chunk holds it.
struct ChunkRowSink {
    ChunkRow& row;
    void Head(const RowId& id, std::uint8_t flags, qint64 time, int count, std::size_t cells)
    {
        row.id = id;
        row.flags = flags;
        row.time = time;
        row.count = count;
        row.cells.clear();
        row.cells.reserve(cells);
    }
    ChunkCell& Add(int index, std::uint32_t writer, std::uint32_t counter)
    {
        ChunkCell& c = row.cells.emplace_back();
        c.index = index;
        c.writer = writer;
        c.counter = counter;
        return c;
    }
    void Cell(int index, std::uint32_t writer, std::uint32_t counter, Reader& r) { r.ReadCell(Add(index, writer, counter).data); }
    void Ref(int index, std::uint32_t writer, std::uint32_t counter, const RowId& ref)
    {
        ChunkCell& c = Add(index, writer, counter);
        c.isRef = true;
        c.ref = ref;
    }
    void End() {}
};

void DecodeRow(Reader& r, ChunkRow& row, std::size_t writers)
{
    ChunkRowSink sink{row};
    DecodeRow(r, writers, sink);
}

// Reads a chunk; its rows go to readRows (reader, chunk so far, row count,
// texts), which by default keeps them in the chunk.
template <typename ReadRows> TableChunk DecodeChunk(const QByteArray& plain, ReadRows&& readRows)
{
    Reader r(plain.constData(), static_cast<std::size_t>(plain.size()));
    TableChunk chunk;
    const quint64 columns = r.Varint();
    if (columns > static_cast<quint64>(limits::kMaxCells))
        throw Truncated{};
    chunk.columnCount = static_cast<int>(columns);
    const std::size_t writers = r.Count(17);
    chunk.writers.resize(writers);
    chunk.seen.resize(writers);
    for (std::size_t i = 0; i < writers; ++i) {
        chunk.writers[i] = TakeId(r);
        chunk.seen[i] = Counter(r);
    }
    const quint8 hasProps = r.Byte();
    if (hasProps > 1)
        throw Truncated{};
    chunk.hasProps = hasProps == 1;
    if (chunk.hasProps)
        DecodeRow(r, chunk.props, writers);
    const std::size_t rows = r.Count(20);
    if (rows > static_cast<std::size_t>(limits::kMaxRows))
        throw Truncated{};
    readRows(r, static_cast<const TableChunk&>(chunk), rows);
    const std::size_t stones = r.Count(19);
    chunk.tombstones.resize(stones);
    for (ChunkTombstone& t : chunk.tombstones) {
        t.id = TakeId(r);
        t.writer = Counter(r);
        t.counter = Counter(r);
        t.time = static_cast<qint64>(r.Varint() & 0x7fffffffffffffffULL);
    }
    if (r.Left() != 0)
        throw Truncated{};
    return chunk;
}

TableChunk DecodeChunk(const QByteArray& plain)
{
    std::vector<ChunkRow> rows;
    TableChunk chunk = DecodeChunk(plain, [&rows](Reader& r, const TableChunk& head, std::size_t count) {
        rows.resize(count);
        for (ChunkRow& row : rows)
            DecodeRow(r, row, head.writers.size());
    });
    chunk.rows = std::move(rows);
    return chunk;
}

std::string RecordAd(const QByteArray& header, quint64 position, const Tag& previous)
{
    std::string ad(header.constData(), static_cast<std::size_t>(header.size()));
    Writer w(ad);
    w.U64(position);
    w.Raw(previous.data(), previous.size());
    return ad;
}

QByteArray SealRecord(const std::string& plain, const QByteArray& header, quint64 position, const Tag& previous,
                      const SecureBytes& key, Tag* tag)
{
    const std::string ad = RecordAd(header, position, previous);
    const std::size_t cipherLen = plain.size() + kTagBytes;
    QByteArray out(static_cast<qsizetype>(4 + kNonceBytes + cipherLen), '\0');
    auto* p = reinterpret_cast<unsigned char*>(out.data());
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(cipherLen >> (8 * i));
    randombytes_buf(p + 4, kNonceBytes);
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(p + 4 + kNonceBytes, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                                               plain.size(), reinterpret_cast<const unsigned char*>(ad.data()), ad.size(),
                                               nullptr, p + 4, key.data());
    std::memcpy(tag->data(), p + out.size() - kTagBytes, kTagBytes);
    return out;
}

// What a file in format 2 holds, checked and opened.
struct ParsedFile {
    QByteArray header;
    StoreKind kind = StoreKind::None;
    quint32 keyGeneration = 0;
    QByteArray basePlain; // decoded by the caller, which wipes it
    std::vector<TableChunk> records;
    qint64 goodEnd = 0; // end of the last whole record
    quint64 positions = 0; // records read
    Tag lastTag{};
};

// Reads records from `offset` on, each sealed after the one before it. A
// record cut short at the end of the file is a write a crash interrupted:
// it is left out (the next save cuts it off). Any other fault is damage.
void ReadRecords(const QByteArray& bytes, qint64 offset, const QByteArray& header, const SecureBytes& key, const QString& path,
                 ParsedFile& out)
{
    using R = DataTableError::Reason;
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.constData());
    const qint64 size = bytes.size();
    qint64 pos = offset;
    while (pos < size) {
        if (size - pos < 4)
            break;
        quint32 len = 0;
        for (int i = 0; i < 4; ++i)
            len |= static_cast<quint32>(data[pos + i]) << (8 * i);
        if (len < kTagBytes)
            throw DataTableError(R::Damaged, path, QStringLiteral("第 %1 条追加记录被改动").arg(out.positions + 1));
        if (4 + static_cast<qint64>(kNonceBytes) + static_cast<qint64>(len) > size - pos)
            break;
        const std::string ad = RecordAd(header, out.positions + 1, out.lastTag);
        QByteArray plain(static_cast<qsizetype>(len - kTagBytes), Qt::Uninitialized);
        unsigned long long plainLen = 0;
        if (crypto_aead_xchacha20poly1305_ietf_decrypt(
                reinterpret_cast<unsigned char*>(plain.data()), &plainLen, nullptr, data + pos + 4 + kNonceBytes, len,
                reinterpret_cast<const unsigned char*>(ad.data()), ad.size(), data + pos + 4, key.data())
            != 0)
            throw DataTableError(R::Damaged, path, QStringLiteral("第 %1 条追加记录被改动").arg(out.positions + 1));
        try {
            out.records.push_back(DecodeChunk(plain));
        } catch (const Truncated&) {
            sodium_memzero(plain.data(), static_cast<std::size_t>(plain.size()));
            throw DataTableError(R::Damaged, path, QStringLiteral("第 %1 条追加记录前后不一致").arg(out.positions + 1));
        } catch (const BeyondLimits&) {
            sodium_memzero(plain.data(), static_cast<std::size_t>(plain.size()));
            throw DataTableError(R::Damaged, path, QStringLiteral("第 %1 条追加记录超出文件格式的上限").arg(out.positions + 1));
        }
        sodium_memzero(plain.data(), static_cast<std::size_t>(plain.size()));
        std::memcpy(out.lastTag.data(), data + pos + 4 + kNonceBytes + len - kTagBytes, kTagBytes);
        pos += static_cast<qint64>(4 + kNonceBytes + len);
        ++out.positions;
        out.goodEnd = pos;
    }
}

// A new file: the header (with a new file id) and the sealed base.
QByteArray SealBase(const std::string& plain, StoreKind kind, quint32 generation, const SecureBytes& key)
{
    std::string head;
    Writer h(head);
    h.Raw(kMagic, sizeof kMagic);
    h.U16(kFormatVersion2);
    h.Byte(6);
    h.Byte(static_cast<quint8>(kind));
    RowId fileId{};
    randombytes_buf(fileId.data(), fileId.size());
    h.Raw(fileId.data(), fileId.size());
    for (int i = 0; i < 4; ++i)
        h.Byte(static_cast<quint8>(generation >> (8 * i)));
    const auto check = KeyCheck(key);
    h.Raw(check.data(), check.size());
    std::array<unsigned char, kNonceBytes> nonce{};
    randombytes_buf(nonce.data(), nonce.size());
    h.Raw(nonce.data(), nonce.size());
    h.U64(plain.size() + kTagBytes);
    QByteArray file(static_cast<qsizetype>(head.size() + plain.size() + kTagBytes), '\0');
    std::memcpy(file.data(), head.data(), head.size());
    unsigned long long len = 0;
    crypto_aead_xchacha20poly1305_ietf_encrypt(
        reinterpret_cast<unsigned char*>(file.data() + head.size()), &len, reinterpret_cast<const unsigned char*>(plain.data()),
        plain.size(), reinterpret_cast<const unsigned char*>(head.data()), head.size(), nullptr, nonce.data(), key.data());
    return file;
}

} // namespace

struct TDataTable::Journal {
    QString path;
    QByteArray header;
    StoreKind kind = StoreKind::None;
    quint32 keyGeneration = 1;
    qint64 baseEnd = 0;
    qint64 goodEnd = 0;
    quint64 positions = 0;
    Tag lastTag{};
    FileIdentity identity;
    bool mustCompact = false;
};

namespace {

// Opens the base where it lies: `bytes` is taken over, and its plaintext
// becomes the result's basePlain, so a large file is held once, not twice.
ParsedFile ParseV2(QByteArray bytes, const QString& path, StoreKind expected, const SecureBytes& keyText,
                   const QString& keyArgument, int mode)
{
    using R = DataTableError::Reason;
    if (static_cast<std::size_t>(bytes.size()) < kHeader2Bytes)
        throw DataTableError(R::Damaged, path, QStringLiteral("文件不完整（被截断）"));
    Reader h(bytes.constData(), kHeader2Bytes);
    ParsedFile out;
    h.Take(sizeof kMagic);
    h.U16();
    if (h.Byte() != 6)
        throw DataTableError(R::Foreign, path, QStringLiteral("文件的加密方式无法识别"));
    const quint8 kind = h.Byte();
    if (kind != static_cast<quint8>(StoreKind::AddressBook) && kind != static_cast<quint8>(StoreKind::PasswordBox))
        throw DataTableError(R::Foreign, path, QStringLiteral("数据文件的种类无法识别"));
    out.kind = static_cast<StoreKind>(kind);
    if (expected != StoreKind::None && out.kind != expected)
        throw DataTableError(R::Foreign, path, QStringLiteral("这是另一种数据的文件"));
    if (mode != 6 || keyText.empty())
        throw DataTableError(R::NoKey, path, QStringLiteral("文件已加密，但打开时没有密钥"));
    h.Take(16);
    const quint8* kg = h.Take(4);
    out.keyGeneration = qFromLittleEndian<quint32>(kg);
    const quint8* check = h.Take(kKeyCheckBytes);
    const quint8* nonce = h.Take(kNonceBytes);
    const quint64 baseLen = h.U64();
    if (baseLen < kTagBytes || baseLen > static_cast<quint64>(bytes.size()) - kHeader2Bytes)
        throw DataTableError(R::Damaged, path, QStringLiteral("文件不完整（被截断）"));
    const SecureBytes key = TableKeyCache::Instance().Get(keyText, keyArgument);
    const auto expectedCheck = KeyCheck(key);
    if (sodium_memcmp(expectedCheck.data(), check, kKeyCheckBytes) != 0)
        throw DataTableError(R::WrongKey, path, QStringLiteral("文件用另一个密码加密"));
    out.header = bytes.left(static_cast<qsizetype>(kHeader2Bytes));
    std::array<unsigned char, kNonceBytes> baseNonce{};
    std::memcpy(baseNonce.data(), nonce, kNonceBytes);
    // The tag is checked before anything is decrypted, so a file that fails
    // keeps its bytes; the records after the base stay as they were.
    auto* cipher = reinterpret_cast<unsigned char*>(bytes.data()) + kHeader2Bytes;
    std::memcpy(out.lastTag.data(), cipher + baseLen - kTagBytes, kTagBytes);
    unsigned long long plainLen = 0;
    if (crypto_aead_xchacha20poly1305_ietf_decrypt(cipher, &plainLen, nullptr, cipher, baseLen,
                                                   reinterpret_cast<const unsigned char*>(out.header.constData()), kHeader2Bytes,
                                                   baseNonce.data(), key.data())
        != 0)
        throw DataTableError(R::Damaged, path, QStringLiteral("内容校验未通过，文件被改动或损坏"));
    out.goodEnd = static_cast<qint64>(kHeader2Bytes + baseLen);
    try {
        ReadRecords(bytes, out.goodEnd, out.header, key, path, out);
    } catch (...) {
        sodium_memzero(cipher, static_cast<std::size_t>(plainLen));
        throw;
    }
    // The header and the records are read: what is left is the plaintext.
    bytes.truncate(static_cast<qsizetype>(kHeader2Bytes + plainLen));
    bytes.remove(0, static_cast<qsizetype>(kHeader2Bytes));
    out.basePlain = std::move(bytes);
    return out;
}

quint16 FileVersion(const QByteArray& bytes)
{
    if (static_cast<std::size_t>(bytes.size()) < sizeof kMagic + 2 || std::memcmp(bytes.constData(), kMagic, sizeof kMagic) != 0)
        return 0;
    const auto* p = reinterpret_cast<const quint8*>(bytes.constData()) + sizeof kMagic;
    return qFromLittleEndian<quint16>(p);
}

} // namespace

StoreKind TDataTable::EffectiveKind() const
{
    if (m_kind != StoreKind::None)
        return m_kind;
    return m_journal ? m_journal->kind : StoreKind::None;
}

// The whole table as a base chunk, written straight from the rows (the same
// bytes as EncodeChunk (ChunkOf (*this, false)), without building the chunk).
std::string TDataTable::EncodeWhole() const
{
    const MergeLayout layout = LayoutOf(EffectiveKind());
    std::string out;
    out.reserve(256 + m_rows.size() * 160);
    Writer w(out);
    w.Varint(static_cast<quint64>(std::max(m_columnCount, 0)));
    w.Varint(m_writers.size());
    for (std::size_t i = 0; i < m_writers.size(); ++i) {
        w.Raw(m_writers[i].data(), m_writers[i].size());
        w.Varint(i == 0 ? std::max(m_seen[0], PendingCounter()) : m_seen[i]);
    }
    const auto row = [&](const TRow& r, bool props) {
        struct Stored {
            const TRow& row;
            struct Cell {
                int index;
                std::uint32_t writer;
                std::uint32_t counter;
                std::uint32_t pos;
            };
            bool empty() const { return row.m_slotCount == 0; }
            Cell front() const { return at(0); }
            std::size_t size() const { return row.m_slotCount; }
            Cell at(std::uint32_t i) const
            {
                return Cell{row.m_slots[i].Index(), row.m_slots[i].writer, row.m_slots[i].counter, i};
            }
            struct iterator {
                const Stored* s;
                std::uint32_t i;
                Cell operator*() const { return s->at(i); }
                iterator& operator++()
                {
                    ++i;
                    return *this;
                }
                bool operator!=(const iterator& o) const { return i != o.i; }
            };
            iterator begin() const { return iterator{this, 0}; }
            iterator end() const { return iterator{this, row.m_slotCount}; }
        } stored{r};
        EncodeRow(w, r.m_id, r.m_flags, r.m_time, r.m_count, stored, [&](const Stored::Cell& c) {
            const bool refColumn = props ? (layout.refProperty0 && c.index == 0) : c.index == layout.parentColumn;
            const QByteArrayView bytes = r.BytesAt(c.pos);
            const qint64 v = refColumn ? BytesToValue(bytes, -1) : -1;
            if (refColumn && v >= 0 && v < GetItemCount() && (props || v != r.m_index)) {
                w.Byte(TagRowRef);
                const RowId& id = m_rows[static_cast<std::size_t>(v)]->m_id;
                w.Raw(id.data(), id.size());
            } else {
                w.CellBytes(r.m_slots[c.pos].Kind(), bytes);
            }
        });
    };
    w.Byte(1);
    row(m_props, true);
    w.Varint(m_rows.size());
    for (const auto& r : m_rows)
        row(*r, false);
    w.Varint(m_tombstones.size());
    for (const Tombstone& t : m_tombstones) {
        w.Raw(t.id.data(), t.id.size());
        w.Varint(t.writer);
        w.Varint(t.counter);
        w.Varint(static_cast<quint64>(std::max<qint64>(t.time, 0)));
    }
    return out;
}

void TDataTable::LoadV2(QByteArray bytes, const QString& path)
{
    using R = DataTableError::Reason;
    const FileIdentity identity = IdentityOf(path);
    ParsedFile parsed = ParseV2(std::move(bytes), path, m_kind, m_keyText, m_keyArgument, m_mode);
    struct WipeOnExit {
        QByteArray& bytes;
        ~WipeOnExit() { sodium_memzero(bytes.data(), static_cast<std::size_t>(bytes.size())); }
    } wipe{parsed.basePlain};

    // The base's rows go straight into rows of the table (they are all new
    // to an empty table, as a merge would make them); its properties,
    // tombstones and version vector then merge the usual way.
    std::vector<RowId> writers{m_writers.front()};
    std::vector<std::unique_ptr<TRow>> rows;
    TableChunk rest;
    bool duplicateIds = false;
    std::unique_ptr<RowIndex> index;
    std::vector<detail::CellBlock> blocks;
    const detail::WipeBlocksOnExit wipeBlocks{blocks};
    try {
        rest = DecodeChunk(parsed.basePlain, [&](Reader& r, const TableChunk& head, std::size_t count) {
            // Their writers in our numbering, as the merge numbers them.
            std::vector<std::uint16_t> map;
            for (const RowId& w : head.writers) {
                auto it = std::find(writers.begin(), writers.end(), w);
                if (it == writers.end())
                    it = writers.insert(writers.end(), w);
                map.push_back(static_cast<std::uint16_t>(it - writers.begin()));
            }
            // A row's cells as the table keeps them; a cell naming a row
            // becomes that row's number (-1: a row the base does not have).
            struct Sink {
                TRow* row;
                RowBuilder& cells;
                const std::vector<std::uint16_t>& map;
                const RowIndex& index;
                std::uint16_t Writer(std::uint32_t writer) const { return writer < map.size() ? map[writer] : 0; }
                std::uint32_t Counter(std::uint32_t writer, std::uint32_t counter) const
                {
                    return writer < map.size() ? counter : 0;
                }
                void Head(const RowId& id, std::uint8_t flags, qint64 time, int cellCount, std::size_t)
                {
                    row->m_id = id;
                    row->m_flags = flags;
                    row->m_time = time;
                    row->m_count = cellCount;
                }
                void Cell(int index, std::uint32_t writer, std::uint32_t counter, Reader& r)
                {
                    r.ReadCell(cells, index, Writer(writer), Counter(writer, counter), true);
                }
                void Ref(int column, std::uint32_t writer, std::uint32_t counter, const RowId& id)
                {
                    cells.AddNumber(column, index.Find(id), Writer(writer), Counter(writer, counter));
                }
                void End() { cells.Finish(*row); }
            };
            // Passes over rows, checking them, to find where each begins and
            // which identity it has.
            struct Skip {
                std::vector<RowId> ids;
                void Head(const RowId& id, std::uint8_t, qint64, int, std::size_t) { ids.push_back(id); }
                void Cell(int, std::uint32_t, std::uint32_t, Reader& r) { r.SkipCell(); }
                void Ref(int, std::uint32_t, std::uint32_t, const RowId&) {}
                void End() {}
            } skip;
            skip.ids.reserve(count);
            std::vector<std::size_t> starts;
            starts.reserve(count + 1);
            const quint8* const first = r.Here();
            for (std::size_t k = 0; k < count; ++k) {
                starts.push_back(static_cast<std::size_t>(r.Here() - first));
                DecodeRow(r, head.writers.size(), skip);
            }
            starts.push_back(static_cast<std::size_t>(r.Here() - first));
            // The identities are indexed first: the rows' references resolve
            // through the index as the rows are made.
            index = std::make_unique<RowIndex>(std::move(skip.ids));
            for (std::size_t k = 0; k < count; ++k)
                duplicateIds = !index->Add(static_cast<int>(k)) || duplicateIds;
            if (duplicateIds)
                return; // the merge makes these rows (below)

            // Then the rows are made in a few parts at once, each part with
            // blocks of its own.
            const std::size_t parts =
                count < kRowsForParts ? 1 : std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 4);
            struct Part {
                std::vector<detail::CellBlock> blocks;
                std::exception_ptr fault;
            };
            std::vector<Part> done(parts);
            rows.resize(count);
            const auto makeRows = [&](std::size_t part) {
                const std::size_t from = count * part / parts;
                const std::size_t to = count * (part + 1) / parts;
                Part& out = done[part];
                try {
                    Reader sub(reinterpret_cast<const char*>(first + starts[from]), starts[to] - starts[from]);
                    RowBuilder cells(starts[to] - starts[from], out.blocks);
                    Sink sink{nullptr, cells, map, *index};
                    for (std::size_t k = from; k < to; ++k) {
                        rows[k] = std::make_unique<TRow>();
                        sink.row = rows[k].get();
                        DecodeRow(sub, head.writers.size(), sink);
                    }
                } catch (...) {
                    out.fault = std::current_exception();
                }
            };
            {
                std::vector<std::jthread> helpers;
                for (std::size_t part = 1; part < parts; ++part) {
                    try {
                        helpers.emplace_back(makeRows, part);
                    } catch (const std::system_error&) {
                        makeRows(part); // no thread to be had: the part is made here
                    }
                }
                makeRows(0);
            }
            for (Part& part : done) {
                blocks.insert(blocks.end(), std::make_move_iterator(part.blocks.begin()),
                              std::make_move_iterator(part.blocks.end()));
                part.blocks.clear();
            }
            for (Part& part : done)
                if (part.fault)
                    std::rethrow_exception(part.fault);
        });
    } catch (const Truncated&) {
        rows.clear();
        throw DataTableError(R::Damaged, path, QStringLiteral("内容前后不一致"));
    } catch (const BeyondLimits&) {
        rows.clear();
        throw DataTableError(R::Damaged, path, QStringLiteral("超出文件格式的上限"));
    } catch (...) {
        rows.clear();
        throw;
    }

    // Nothing can fail from here on: the content is replaced.
    Clear();
    m_tombstones.clear();
    m_newTombstones = 0;
    m_propsDirty = false;
    const std::uint32_t own = m_seen.front();
    m_writers.resize(1);
    m_seen.assign(1, own);
    m_seenBy.clear();
    m_formatVersion = 2;
    m_blocks = std::move(blocks);
    const MergeLayout layout = LayoutOf(parsed.kind);
    if (duplicateIds) {
        // Rows of one base with one identity (no writer of ours makes them):
        // the merge settles them as it settles any two versions of a row.
        rows.clear();
        MergeChunk(*this, DecodeChunk(parsed.basePlain), layout, true);
    } else {
        m_writers = std::move(writers);
        m_seen.resize(m_writers.size(), 0);
        m_rows = std::move(rows);
        for (std::size_t i = 0; i < m_rows.size(); ++i) {
            m_rows[i]->m_owner = this;
            m_rows[i]->m_index = static_cast<int>(i);
        }
        // The rest of the base as the merge takes it into a table that holds
        // only the base's rows: what its writer had seen, the properties,
        // the tombstones. A tombstone naming a row of the base (rows put back
        // with the identity they had) is settled by the merge itself.
        const bool stoneOnRow = std::any_of(rest.tombstones.begin(), rest.tombstones.end(),
                                            [&index](const ChunkTombstone& t) { return index && index->Find(t.id) >= 0; });
        if (stoneOnRow) {
            MergeChunk(*this, rest, layout, true);
        } else {
            std::vector<std::uint16_t> map;
            for (const RowId& w : rest.writers)
                map.push_back(static_cast<std::uint16_t>(std::find(m_writers.begin(), m_writers.end(), w) - m_writers.begin()));
            const auto ours = [&map](std::uint32_t writer) { return writer < map.size() ? map[writer] : std::uint16_t(0); };
            m_columnCount = std::max(m_columnCount, rest.columnCount);
            for (std::size_t i = 0; i < rest.writers.size() && i < rest.seen.size(); ++i)
                m_seen[map[i]] = std::max(m_seen[map[i]], rest.seen[i]);
            if (rest.hasProps) {
                bool changed = false;
                for (const ChunkCell& c : rest.props.cells) {
                    const bool known = c.writer < map.size();
                    const std::uint16_t writer = ours(c.writer);
                    const std::uint32_t counter = known ? c.counter : 0;
                    const CellData data =
                        c.isRef ? CellData{QString::number(index ? index->Find(c.ref) : -1), CellKind::Value} : c.data;
                    // Only a cell stamped by another writer, or one that holds
                    // something, is new to an empty table.
                    if ((writer != 0 && counter != 0) || !data.text.isEmpty()) {
                        const Utf8Of bytes(data.text);
                        m_props.PutAt(m_props.m_slotCount, false, c.index, data.kind, bytes.View(), writer, counter, true);
                        m_props.m_count = std::max(m_props.m_count, c.index + 1);
                        changed = true;
                    }
                }
                if (changed)
                    m_props.m_time = std::max(m_props.m_time, rest.props.time);
            }
            std::vector<RowId> stoneIds;
            stoneIds.reserve(rest.tombstones.size());
            for (const ChunkTombstone& t : rest.tombstones)
                stoneIds.push_back(t.id);
            RowIndex stones(std::move(stoneIds));
            for (std::size_t i = 0; i < rest.tombstones.size(); ++i) {
                const ChunkTombstone& t = rest.tombstones[i];
                if (stones.Add(static_cast<int>(i)))
                    m_tombstones.push_back(Tombstone{t.id, ours(t.writer), t.counter, t.time});
            }
        }
    }
    if (!parsed.records.empty())
        MergeChunks(*this, parsed.records, layout, true);
    for (const int i : m_dirtyRows)
        m_rows[static_cast<std::size_t>(i)]->m_dirty = false;
    m_dirtyRows.clear();
    m_propsDirty = false;
    auto journal = std::make_unique<Journal>();
    journal->path = path;
    journal->header = parsed.header;
    journal->kind = parsed.kind;
    journal->keyGeneration = parsed.keyGeneration;
    journal->goodEnd = parsed.goodEnd;
    journal->positions = parsed.positions;
    journal->lastTag = parsed.lastTag;
    journal->identity = identity;
    // The base length, for the compaction threshold.
    {
        Reader h(parsed.header.constData(), kHeader2Bytes);
        h.Take(kHeader2Bytes - 8);
        journal->baseEnd = static_cast<qint64>(kHeader2Bytes + h.U64());
    }
    m_journal = std::move(journal);
}

bool TDataTable::LastTagMatches(const QString& path) const
{
    try {
        return ReadFilePart(path, m_journal->goodEnd - static_cast<qint64>(kTagBytes), kTagBytes)
            == QByteArray(reinterpret_cast<const char*>(m_journal->lastTag.data()), kTagBytes);
    } catch (const FileError&) {
        return false;
    }
}

bool TDataTable::MergeFromDisk(const QString& path, bool* mustCompact, bool force)
{
    using R = DataTableError::Reason;
    *mustCompact = false;
    const FileIdentity now = IdentityOf(path);
    if (m_journal && now == m_journal->identity && !force)
        return false;
    if (!now.exists)
        return false;
    const SecureBytes key = TableKeyCache::Instance().Get(m_keyText, m_keyArgument);
    const StoreKind kind = EffectiveKind();
    MergeReport report;
    bool incremental = false;
    // Only a file that grew in place can hold just a few new records; one
    // rewritten or replaced is read whole.
    if (m_journal && now.size > m_journal->goodEnd && now.inode == m_journal->identity.inode) {
        QByteArray head;
        QByteArray lastTag;
        try {
            head = ReadFilePart(path, 0, static_cast<qint64>(kHeader2Bytes));
            lastTag = ReadFilePart(path, m_journal->goodEnd - static_cast<qint64>(kTagBytes), kTagBytes);
        } catch (const FileError& e) {
            throw DataTableError(R::ReadFailed, path, e.detail());
        }
        incremental = head == m_journal->header
            && lastTag == QByteArray(reinterpret_cast<const char*>(m_journal->lastTag.data()), kTagBytes);
    }
    if (incremental) {
        // The same file, grown by another writer: only its new records.
        QByteArray tail;
        try {
            tail = ReadFilePart(path, m_journal->goodEnd, now.size - m_journal->goodEnd);
        } catch (const FileError& e) {
            throw DataTableError(R::ReadFailed, path, e.detail());
        }
        ParsedFile parsed;
        parsed.positions = m_journal->positions;
        parsed.lastTag = m_journal->lastTag;
        parsed.goodEnd = 0;
        ReadRecords(tail, 0, m_journal->header, key, path, parsed);
        if (!parsed.records.empty()) {
            report = MergeChunks(*this, parsed.records, LayoutOf(kind), false);
            m_journal->goodEnd += parsed.goodEnd;
            m_journal->positions = parsed.positions;
            m_journal->lastTag = parsed.lastTag;
        }
        m_journal->identity = now;
    } else {
        // Another file in its place (a compaction by another writer, a copy
        // put back, a file a sync engine brought): all of it, then a new base.
        report = MergeWholeFile(path);
        if (m_journal)
            m_journal->identity = now;
        *mustCompact = true;
    }
    if (report.Changed() && m_mergeListener)
        m_mergeListener(report);
    return report.Changed();
}

MergeReport TDataTable::MergeWholeFile(const QString& path)
{
    const StoreKind kind = EffectiveKind();
    const auto reader = [&](bool asThisWriter) {
        auto table = std::make_unique<TDataTable>(m_keyArgument);
        table->SetMode(m_mode);
        table->m_keyText = m_keyText;
        table->SetStoreKind(kind);
        if (asThisWriter)
            table->SetWriterId(GetWriterId());
        table->Load(path);
        return table;
    };
    // Read as this writer, so that the writers the file knows line up with
    // ours (what each has seen decides when tombstones go)...
    const std::unique_ptr<TDataTable> other = reader(true);
    TableChunk theirs = ChunkOf(*other, false);
    // ...but with only what the file itself has seen of this writer: a table
    // reading as this writer counts every save of it as seen, and a cell
    // both devices changed would silently take the other device's value.
    const TableChunk plain = ChunkOf(*reader(false), false);
    std::uint32_t seenOfUs = 0;
    for (std::size_t i = 0; i < plain.writers.size(); ++i)
        if (plain.writers[i] == GetWriterId())
            seenOfUs = plain.seen[i];
    for (std::size_t i = 0; i < theirs.writers.size(); ++i)
        if (theirs.writers[i] == GetWriterId())
            theirs.seen[i] = seenOfUs;
    MergeReport report = MergeChunk(*this, theirs, LayoutOf(kind), false);
    AdoptSeenBy(*this, *other);
    return report;
}

MergeReport TDataTable::MergeCopy(const QString& path)
{
    MergeReport report = MergeWholeFile(path);
    if (m_journal)
        m_journal->mustCompact = true;
    m_changed = true;
    if (report.Changed() && m_mergeListener)
        m_mergeListener(report);
    return report;
}

MergeReport TDataTable::MergeCopy(const TDataTable& copy)
{
    MergeReport report = MergeChunk(*this, ChunkOf(copy, false), LayoutOf(EffectiveKind()), false);
    if (m_journal)
        m_journal->mustCompact = true;
    m_changed = true;
    if (report.Changed() && m_mergeListener)
        m_mergeListener(report);
    return report;
}

bool TDataTable::MergeExternalChanges()
{
    if (!KeepsStamps() || m_fileName.isEmpty() || !m_journal)
        return false;
    bool mustCompact = false;
    const bool changed = MergeFromDisk(m_fileName, &mustCompact);
    if (mustCompact)
        m_journal->mustCompact = true;
    return changed;
}

void TDataTable::AfterSaveV2()
{
    m_seen.front() = PendingCounter();
    for (const int i : m_dirtyRows)
        if (i >= 0 && i < GetItemCount())
            m_rows[static_cast<std::size_t>(i)]->m_dirty = false;
    m_dirtyRows.clear();
    m_propsDirty = false;
    m_newTombstones = 0;
    m_changed = false;
    m_formatVersion = 2;
}

void TDataTable::SaveV2(const QString& path, bool sameFile)
{
    using R = DataTableError::Reason;
    if (m_mode != TableMode::Encrypted || m_keyText.empty())
        throw DataTableError(R::NoKey, path, QStringLiteral("没有密钥"));
    const SecureBytes key = TableKeyCache::Instance().Get(m_keyText, m_keyArgument);
    const auto check = KeyCheck(key);
    const bool sameKey =
        m_journal && std::memcmp(m_journal->header.constData() + kKeyCheckOffset, check.data(), kKeyCheckBytes) == 0;
    bool compact =
        !sameFile || !m_journal || m_journal->path != path || !sameKey || m_formatVersion != 2 || m_journal->mustCompact;
    if (sameFile && m_journal && m_journal->path == path && sameKey) {
        // Another writer may have changed the file since: merge it first.
        const FileIdentity now = IdentityOf(path);
        if (!now.exists) {
            compact = true;
        } else if (now != m_journal->identity || !LastTagMatches(path)) {
            bool mustCompact = false;
            MergeFromDisk(path, &mustCompact, true);
            compact = compact || mustCompact;
        }
    }
    const bool pending = m_propsDirty || m_newTombstones > 0 || !m_dirtyRows.empty();
    if (!compact && !pending) {
        m_changed = false;
        return;
    }
    if (m_formatVersion == 1 && sameFile && path == m_fileName) {
        // The format-1 original stays beside the new file for a while.
        const QString copy = FormatOneCopyPath(path);
        try {
            if (QFileInfo::exists(path) && !QFileInfo::exists(copy)) {
                const QByteArray original = ReadWholeFile(path);
                if (FileVersion(original) == 1)
                    AtomicWriteFile(copy, original);
            }
        } catch (const FileError& e) {
            m_changed = true;
            throw DataTableError(R::WriteFailed, copy, e.detail());
        }
    }
    const StoreKind kind = EffectiveKind();
    if (kind == StoreKind::None)
        throw DataTableError(R::Inconsistent, path, QStringLiteral("没有指定数据文件的种类"));

    if (!compact) {
        // Every changed row takes at least this much of a record (identity,
        // flags, time, counts, stamp): a save of more rows than the journal
        // may still take writes a new base without encoding the record first.
        constexpr qint64 kLeastRowBytes = 22;
        const qint64 journal = m_journal->goodEnd - m_journal->baseEnd;
        if (journal + static_cast<qint64>(m_dirtyRows.size()) * kLeastRowBytes
            > std::max((m_journal->baseEnd - qint64(kHeader2Bytes)) / 2, kMinJournalBeforeCompaction))
            compact = true;
    }
    if (!compact) {
        std::string plain = EncodeChunk(ChunkOf(*this, true));
        const qint64 journal = m_journal->goodEnd - m_journal->baseEnd;
        // A record's length field has 32 bits; a base has room for more.
        if (journal + static_cast<qint64>(plain.size())
                > std::max((m_journal->baseEnd - qint64(kHeader2Bytes)) / 2, kMinJournalBeforeCompaction)
            || plain.size() + kTagBytes > std::numeric_limits<quint32>::max()) {
            sodium_memzero(plain.data(), plain.size());
            compact = true;
        } else {
            Tag tag{};
            const QByteArray record =
                SealRecord(plain, m_journal->header, m_journal->positions + 1, m_journal->lastTag, key, &tag);
            sodium_memzero(plain.data(), plain.size());
            try {
                AppendToFile(path, m_journal->goodEnd, record);
            } catch (const FileError& e) {
                m_changed = true;
                throw DataTableError(R::WriteFailed, path, e.detail());
            }
            m_journal->goodEnd += record.size();
            m_journal->positions += 1;
            m_journal->lastTag = tag;
            m_journal->identity = IdentityOf(path);
            AfterSaveV2();
            return;
        }
    }

    // A new base: everything, without the tombstones every writer has seen
    // or that are past their time.
    DropSettledTombstones(*this, QDateTime::currentMSecsSinceEpoch());
    std::string plain = EncodeWhole();
    const quint32 generation = m_journal ? m_journal->keyGeneration + (sameKey ? 0 : 1) : 1;
    const QByteArray file = SealBase(plain, kind, generation, key);
    sodium_memzero(plain.data(), plain.size());
    try {
        AtomicWriteFile(path, file);
    } catch (const FileError& e) {
        m_changed = true;
        throw DataTableError(R::WriteFailed, path, e.detail());
    }
    auto journal = std::make_unique<Journal>();
    journal->path = path;
    journal->header = file.left(static_cast<qsizetype>(kHeader2Bytes));
    journal->kind = kind;
    journal->keyGeneration = generation;
    journal->baseEnd = file.size();
    journal->goodEnd = file.size();
    std::memcpy(journal->lastTag.data(), file.constData() + file.size() - kTagBytes, kTagBytes);
    journal->identity = IdentityOf(path);
    if (sameFile || !m_journal)
        m_journal = std::move(journal);
    else
        m_journal = std::move(journal); // SaveAs: the new file becomes the table's own
    AfterSaveV2();
}

void TDataTable::Load(const QString& path)
{
    if (m_mode == TableMode::Encrypted && m_keyText.empty())
        throw DataTableError(DataTableError::Reason::NoKey, path, QStringLiteral("没有密钥"));
    const QFileInfo info(path);
    if (m_kind != StoreKind::None) {
        // The format-1 copy a migration left goes after its time.
        const QFileInfo old(FormatOneCopyPath(path));
        if (old.exists() && old.lastModified().msecsTo(CurrentLocalTime()) > kV1CopyDays * 24 * 3600 * 1000LL)
            QFile::remove(old.filePath());
    }
    if (!info.exists()) {
        Clear();
        m_tombstones.clear();
        m_newTombstones = 0;
        m_journal.reset();
        m_fileName = path;
        m_changed = false;
        return;
    }
    QByteArray bytes;
    try {
        bytes = ReadWholeFile(path);
    } catch (const FileError& e) {
        throw DataTableError(DataTableError::Reason::ReadFailed, path, e.detail());
    }
    const bool large = bytes.size() >= kLargeFileBytes;
    if (FileVersion(bytes) == kFormatVersion2) {
        LoadV2(std::move(bytes), path);
    } else {
        Deserialize(std::move(bytes), path);
        m_tombstones.clear();
        m_newTombstones = 0;
        m_journal.reset();
        m_formatVersion = 1;
    }
    m_fileName = path;
    m_changed = false;
    // The file's bytes, the plaintext and the scratch of the threads that
    // made the rows are free now, but the allocator would keep them.
    if (large)
        ReturnFreeMemory();
}

void TDataTable::WriteTo(const QString& path)
{
    if (m_mode == TableMode::Encrypted && m_keyText.empty())
        throw DataTableError(DataTableError::Reason::NoKey, path, QStringLiteral("没有密钥"));
    const QByteArray bytes = Serialize();
    try {
        AtomicWriteFile(path, bytes);
    } catch (const FileError& e) {
        m_changed = true;
        throw DataTableError(DataTableError::Reason::WriteFailed, path, e.detail());
    }
    m_changed = false;
}

void TDataTable::SetSaveLockPath(const QString& path, std::chrono::milliseconds wait)
{
    if (path != m_saveLockPath)
        m_heldSaveLock.reset();
    m_saveLockPath = path;
    m_saveLockWait = wait;
}

std::unique_ptr<FileLock> TDataTable::TakeSaveLock(const QString& path) const
{
    auto lock = std::make_unique<FileLock>(m_saveLockPath);
    switch (lock->Lock(m_saveLockWait)) {
    case FileLock::Result::Acquired:
        return lock;
    case FileLock::Result::Busy:
        throw DataTableError(DataTableError::Reason::Locked, path,
                             QStringLiteral("另一个程序一直在写入数据（锁文件“%1”），请稍后再试。")
                                 .arg(QDir::toNativeSeparators(m_saveLockPath)));
    case FileLock::Result::Failed:
        break;
    }
    throw DataTableError(DataTableError::Reason::Locked, path, lock->ErrorText());
}

void TDataTable::HoldSaveLock()
{
    if (m_saveLockPath.isEmpty() || m_heldSaveLock)
        return;
    m_heldSaveLock = TakeSaveLock(m_fileName);
}

void TDataTable::ReleaseSaveLock() { m_heldSaveLock.reset(); }

void TDataTable::CheckFormatLimits(const QString& path) const
{
    using limits::kMaxCells;
    const auto refuse = [&path](const QString& what) { throw DataTableError(DataTableError::Reason::TooLarge, path, what); };
    if (m_rows.size() > static_cast<std::size_t>(limits::kMaxRows))
        refuse(QStringLiteral("共有 %1 行，超过上限 %2 行").arg(m_rows.size()).arg(limits::kMaxRows));
    if (m_columnCount > kMaxCells)
        refuse(QStringLiteral("每行 %1 列，超过上限 %2 列").arg(m_columnCount).arg(kMaxCells));
    const auto checkRow = [&refuse](const TRow& row, const QString& where) {
        if (row.m_count > kMaxCells)
            refuse(QStringLiteral("%1有 %2 个单元格，超过上限 %3 个").arg(where).arg(row.m_count).arg(kMaxCells));
        for (std::uint32_t i = 0; i < row.m_slotCount; ++i) {
            const QByteArrayView bytes = row.BytesAt(i);
            if (row.m_slots[i].Kind() == CellKind::Text && static_cast<quint64>(bytes.size()) > limits::kMaxCellBytes)
                refuse(QStringLiteral("%1第 %2 列的文字太长（%3 字节），超过一个单元格能保存的 %4 字节")
                           .arg(where)
                           .arg(row.m_slots[i].Index() + 1)
                           .arg(bytes.size())
                           .arg(limits::kMaxCellBytes));
        }
    };
    checkRow(m_props, QStringLiteral("属性行"));
    const auto checkAt = [&](std::size_t r) { checkRow(*m_rows[r], QStringLiteral("第 %1 行").arg(r + 1)); };
    // A journal save writes only the rows changed since the last save; the
    // others were read from the file or checked when they were saved, so the
    // periodic save of a large store stays as short as its record.
    if (KeepsStamps() && m_journal && !m_journal->mustCompact) {
        for (const int r : m_dirtyRows)
            if (r >= 0 && static_cast<std::size_t>(r) < m_rows.size())
                checkAt(static_cast<std::size_t>(r));
        return;
    }
    for (std::size_t r = 0; r < m_rows.size(); ++r)
        checkAt(r);
}

void TDataTable::WriteLocked(const QString& path)
{
    CheckFormatLimits(path);
    if (m_saveLockPath.isEmpty() || m_heldSaveLock) {
        WriteTo(path);
        return;
    }
    std::unique_ptr<FileLock> lock;
    try {
        lock = TakeSaveLock(path);
    } catch (const DataTableError&) {
        m_changed = true;
        throw;
    }
    WriteTo(path);   // AtomicWriteFile is on the disk before it returns
}

// A format-2 save holds the lock from reading what other writers added to
// the file to the flush of its own record or base.
void TDataTable::SaveV2Locked(const QString& path, bool sameFile)
{
    CheckFormatLimits(path);
    if (m_saveLockPath.isEmpty() || m_heldSaveLock) {
        SaveV2(path, sameFile);
        return;
    }
    std::unique_ptr<FileLock> lock;
    try {
        lock = TakeSaveLock(path);
    } catch (const DataTableError&) {
        m_changed = true;
        throw;
    }
    SaveV2(path, sameFile);
}

void TDataTable::Save()
{
    if (m_fileName.isEmpty())
        throw DataTableError(DataTableError::Reason::NoFile, QString(), QStringLiteral("没有文件名"));
    if (KeepsStamps()) {
        SaveV2Locked(m_fileName, true);
        return;
    }
    if (!m_changed)
        return;
    WriteLocked(m_fileName);
}

void TDataTable::SaveAs(const QString& path)
{
    if (KeepsStamps())
        SaveV2Locked(path, false);
    else
        WriteLocked(path);
    m_fileName = path;
}

// Wipes the derived keys held in the cache. The next load or save of an encrypted table derives
// its key again and takes correspondingly longer.
void ClearTableKeyCache() { TableKeyCache::Instance().Clear(); }

void LeaveTableToExit(std::unique_ptr<TDataTable> table)
{
#if defined(__SANITIZE_ADDRESS__)
    constexpr bool leakChecked = true;
#elif defined(__has_feature)
    constexpr bool leakChecked = __has_feature(address_sanitizer) || __has_feature(leak_sanitizer);
#else
    constexpr bool leakChecked = false;
#endif
    if (!leakChecked && table && !table->GetDataChanged())
        static_cast<void>(table.release()); // the process ends right after
}

namespace seams {

QByteArray SealTableFile(const QString& keyText, const QString& keyArgument, StoreKind kind, const QByteArray& base,
                         const std::vector<QByteArray>& records)
{
    const SecureBytes key = TableKeyCache::Instance().Get(SecureBytes::fromUtf8(keyText), keyArgument);
    QByteArray file = SealBase(base.toStdString(), kind, 1, key);
    const QByteArray header = file.left(static_cast<qsizetype>(kHeader2Bytes));
    Tag tag{};
    std::memcpy(tag.data(), file.constData() + file.size() - kTagBytes, kTagBytes);
    quint64 position = 0;
    for (const QByteArray& record : records)
        file += SealRecord(record.toStdString(), header, ++position, Tag(tag), key, &tag);
    return file;
}

std::vector<QByteArray> OpenTableFile(const QString& keyText, const QString& keyArgument, const QByteArray& file)
{
    const ParsedFile parsed = ParseV2(file, QString(), StoreKind::None, SecureBytes::fromUtf8(keyText), keyArgument, 6);
    std::vector<QByteArray> chunks{parsed.basePlain};
    for (const TableChunk& record : parsed.records) {
        const std::string plain = EncodeChunk(record);
        chunks.emplace_back(plain.data(), static_cast<qsizetype>(plain.size()));
    }
    return chunks;
}

} // namespace seams

void RekeySealedFile(const QString& path, const QString& keyArgument, const QString& oldKey, const QString& newKey)
{
    TDataTable table(keyArgument, ColumnSet{});
    table.SetMode(TableMode::Encrypted);
    table.SetKeyText(oldKey);
    table.Load(path);
    table.SetKeyText(newKey);
    table.SetDataChanged(true);
    table.Save();
    table.Wipe();
}

} // namespace nimbrel
