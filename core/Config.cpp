/*
 * Opens or creates the configuration record and gives typed access to the slots that hold the
 * login derivation, the key generations and the web addresses. Opening goes through one helper,
 * which either loads the existing record or fills in the defaults and saves them; the two public
 * overloads differ only in where a new record's login derivation comes from. The setters change
 * the table in memory and leave saving to the caller. The readers turn empty or out-of-range cells
 * into values the callers can handle, so a damaged number does not raise here.
 */
#include "core/Config.h"

#include "core/CryptUtils.h"
#include "platform/FileLock.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>

namespace nimbrel {

QString ConfigPath(const QString& dataFolder)
{
    return QDir(dataFolder).filePath(QStringLiteral("Config.db"));
}

namespace {

std::unique_ptr<TDataTable> OpenOrCreateConfiguration(const QString& dataFolder, int languageNumber,
                                                      const QString& initialPassword, const LoginKdf* chosenKdf)
{
    const QString path = ConfigPath(dataFolder);
    auto config = std::make_unique<TDataTable>(QString(), ColumnSet{});
    config->SetSaveLockPath(SaveLockPath(dataFolder));
    if (QFileInfo::exists(path)) {
        // The save lock path is set before this call, so the table knows its lock before it first
        // touches the file.
        config->Load(path); // an unreadable record raises and stays untouched
        // A record with fewer cells than kConfigSlots is widened, so that the highest slot, 59,
        // can be addressed. A longer one keeps its extra cells.
        if (config->GetPropCount() < kConfigSlots)
            config->SetPropCount(kConfigSlots);
        // Loading and widening do not count as a change by the user, so the record starts out
        // unmarked.
        config->SetDataChanged(false);
        return config;
    }
    config->Init(20, 20);
    config->SetPropCount(kConfigSlots);
    config->GetProp(slot::FormatLevel).SetValue(20);
    config->GetProp(slot::Language).SetValue(languageNumber);
    config->GetProp(slot::SkinName).SetText(QStringLiteral("Laconic"));
    config->GetProp(slot::Unused4).SetValue(2);
    config->GetProp(slot::Transparent).SetAsBool(false);
    config->GetProp(slot::TransparencyLevel).SetValue(230);
    config->GetProp(slot::Unused10).SetAsBool(true);
    config->GetProp(slot::StayOnTop).SetAsBool(false);
    config->GetProp(slot::LockOnSessionLock).SetAsBool(true);
    config->GetProp(slot::LockMinutes).SetValue(2);
    config->GetProp(slot::ModuleMask).SetValue(29);
    // The 8-character salt stays the tables' key argument; the login itself
    // runs the calibrated derivation with its own salt.
    config->GetProp(slot::PasswordSalt).SetText(GetRandomStr(8, 0));
    // The same kdf must be written and used for the verifier: a second calibration would draw
    // another salt, and the initial password would no longer match its stored hash.
    const LoginKdf kdf = chosenKdf ? *chosenKdf : CalibrateLoginKdf();
    WriteLoginKdf(*config, kdf);
    SetStoredPasswordHash(*config, DeriveLoginKeys(initialPassword, kdf).verifier);
    config->GetProp(slot::StartCount).SetValue(0);
    config->GetProp(slot::MinutesOfUse).SetValue(0);
    config->SaveAs(path);   // the new record is on disk before the login
    return config;
}

} // namespace

std::unique_ptr<TDataTable> OpenConfiguration(const QString& dataFolder, int languageNumber, const QString& initialPassword)
{
    return OpenOrCreateConfiguration(dataFolder, languageNumber, initialPassword, nullptr);
}

std::unique_ptr<TDataTable> OpenConfiguration(const QString& dataFolder, int languageNumber, const QString& initialPassword,
                                              const LoginKdf& newKdf)
{
    return OpenOrCreateConfiguration(dataFolder, languageNumber, initialPassword, &newKdf);
}

bool LockOnSessionLock(TDataTable& config)
{
    const TCell cell = config.GetProp(slot::LockOnSessionLock);
    return cell.IsEmpty() || cell.GetAsBool();
}

QString StoredPasswordHash(const TDataTable& config)
{
    return config.PropData(slot::PasswordHash).text;
}

void SetStoredPasswordHash(TDataTable& config, const QString& hash)
{
    config.GetProp(slot::PasswordHash).SetText(hash);
    config.SetDataChanged(true);
}

LoginKdf ReadLoginKdf(const TDataTable& config)
{
    LoginKdf kdf;
    kdf.scheme = config.PropData(slot::LoginScheme).text;
    // Without a scheme name the passes and memory stay 0 and the salt empty. IsCurrent() is then
    // false and DeriveLoginKeys would throw, so callers have to tell this case apart first.
    if (kdf.scheme.isEmpty())
        return kdf;
    // Negative numbers become 0 before the unsigned cast; -1 would otherwise turn into
    // 18446744073709551615. IsCurrent() refuses 0 for both passes and memory.
    kdf.opsLimit = static_cast<quint64>(std::max<qint64>(0, TextToValue(config.PropData(slot::LoginOps).text)));
    kdf.memoryKiB = static_cast<quint64>(std::max<qint64>(0, TextToValue(config.PropData(slot::LoginMemory).text)));
    kdf.salt = QByteArray::fromBase64(config.PropData(slot::LoginSalt).text.toLatin1());
    return kdf;
}

void WriteLoginKdf(TDataTable& config, const LoginKdf& kdf)
{
    config.GetProp(slot::LoginScheme).SetText(kdf.scheme);
    config.GetProp(slot::LoginOps).SetValue(static_cast<qint64>(kdf.opsLimit));
    config.GetProp(slot::LoginMemory).SetValue(static_cast<qint64>(kdf.memoryKiB));
    config.GetProp(slot::LoginSalt).SetText(QString::fromLatin1(kdf.salt.toBase64()));
    config.SetDataChanged(true);
}

qint64 KeyGeneration(const TDataTable& config)
{
    // The floor holds for stored numbers too: 0 and -3 both read as generation 1, while 4 stays 4.
    return std::max<qint64>(1, TextToValue(config.PropData(slot::KeyGeneration).text, 1));
}

void SetKeyGeneration(TDataTable& config, qint64 generation)
{
    config.GetProp(slot::KeyGeneration).SetValue(generation);
}

qint64 OpenedKeyGeneration(const TDataTable& config)
{
    const QString& text = config.PropData(slot::KeyGenerationOpened).text;
    // With slot 50 empty and slot 49 at 3 the result is 3, so a device with nothing recorded
    // counts as up to date. A recorded 2 gives 2, which shows that the login changed since.
    return text.isEmpty() ? KeyGeneration(config) : std::max<qint64>(1, TextToValue(text, 1));
}

void SetOpenedKeyGeneration(TDataTable& config, qint64 generation)
{
    config.GetProp(slot::KeyGenerationOpened).SetValue(generation);
}

void CompleteWebAddresses(TDataTable& config, const QString& baseAddress)
{
    // Addresses are kept only when both conditions hold: a filled slot 17 at level 19 is still
    // overwritten. The level is not raised here, so such a record is refilled on each call.
    if (!config.GetProp(slot::WebBase).GetText().isEmpty() && config.GetProp(slot::FormatLevel).GetValue() >= 20)
        return;
    const QString& base = baseAddress;
    config.GetProp(slot::WebBase).SetText(base);
    config.GetProp(slot::WebSite).SetText(base);
    // The pages are joined by plain concatenation, so the base address must come without a
    // trailing slash.
    config.GetProp(slot::ForumPage).SetText(base + QStringLiteral("/forum.shtml"));
    config.GetProp(slot::SupportPage).SetText(base + QStringLiteral("/support.shtml"));
    config.GetProp(slot::UpdateBase).SetText(base);
}

} // namespace nimbrel
