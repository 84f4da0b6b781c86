#pragma once
// The configuration record "Config.db": a data table with 60 property cells
// addressed by slot number.

#include "core/CryptUtils.h"
#include "core/DataTable.h"

#include <QString>

#include <memory>

namespace nimbrel {

namespace slot {
enum : int {
    FormatLevel = 0,
    Language = 1,
    SkinName = 2,
    Unused4 = 4,
    Transparent = 8,
    TransparencyLevel = 9,
    Unused10 = 10,
    WindowLeft = 11,
    WindowTop = 12,
    WebBase = 17,
    BackupFolder = 18,
    ActivePage = 19,
    OptionPage = 20,
    WebSite = 22,
    ForumPage = 23,
    UpdateBase = 24,
    LockMinutes = 25,
    SupportPage = 27,
    PasswordHash = 31,
    PasswordSalt = 32,
    // Not used by the original record layout; keeps the "don't remind me of
    // the initial password again" choice.
    InitialPasswordReminderOff = 41,
    StayOnTop = 40,
    // Lock when the desktop session locks or the machine goes to sleep;
    // a record from before this slot holds nothing here and means yes.
    LockOnSessionLock = 42,
    // The login's key derivation: scheme name (empty: the original scheme),
    // Argon2id passes, memory in KiB, and the 16-byte salt in base64.
    LoginScheme = 43,
    LoginOps = 44,
    LoginMemory = 45,
    LoginSalt = 46,
    // The folder the stores live in (empty: the data folder under the
    // per-user folder); a per-device setting.
    DataLocation = 47,
    // Minutes between two CardDAV syncs of the address book; 0: only when asked.
    SyncMinutes = 48,
    // The login's key generation: 1 (or empty) for the first password, one
    // more with every password change on any device; shared.
    KeyGeneration = 49,
    // The key generation this device last logged in with (empty: not yet
    // recorded); a per-device setting.
    KeyGenerationOpened = 50,
    StartCount = 53,
    LastStart = 54,
    LastExit = 55,
    MinutesOfUse = 56,
    ModuleMask = 59,
};
}

inline constexpr int kConfigSlots = 60;

// The slots another device needs to open the stores (the login hash and salt
// and the key derivation's settings): they travel with the stores in
// "Keys.db" (core/SyncFolder.h); every other slot stays in this device's
// "Config.db". A slot added here travels with no other change.
inline constexpr int kSharedSlots[] = {slot::PasswordHash, slot::PasswordSalt, slot::LoginScheme,  slot::LoginOps,
                                       slot::LoginMemory,  slot::LoginSalt,    slot::KeyGeneration};
inline constexpr int kModuleContacts = 1;
inline constexpr int kModulePassbox = 4;

// Slot 42: true unless the user switched it off.
bool LockOnSessionLock(TDataTable& config);

// Path of the record in a data folder.
QString ConfigPath(const QString& dataFolder);

// Opens "Config.db" from the data folder, or creates a new record with every
// default (a new salt and the initial password's hash) and writes it before
// returning. A file that exists but cannot be read raises DataTableError and
// is left untouched. `languageNumber` is 0, 1 or 2 from the system code page.
std::unique_ptr<TDataTable> OpenConfiguration(const QString& dataFolder, int languageNumber,
                                              const QString& initialPassword);
// The same, but a new record takes the given login derivation instead of one
// calibrated to this machine (tests that make many folders choose a cheap one).
std::unique_ptr<TDataTable> OpenConfiguration(const QString& dataFolder, int languageNumber, const QString& initialPassword,
                                              const LoginKdf& newKdf);

// The login's values shared by every device of a data folder (the stored
// hash and the key derivation): read and written only through these, so
// where they are kept can change without their users noticing.
QString StoredPasswordHash(const TDataTable& config);
void SetStoredPasswordHash(TDataTable& config, const QString& hash);
LoginKdf ReadLoginKdf(const TDataTable& config);
void WriteLoginKdf(TDataTable& config, const LoginKdf& kdf);

// Slot 49: the generation of the login's key (at least 1).
qint64 KeyGeneration(const TDataTable& config);
void SetKeyGeneration(TDataTable& config, qint64 generation);
// Slot 50: the generation this device last logged in with; slot 49 while
// none is recorded.
qint64 OpenedKeyGeneration(const TDataTable& config);
void SetOpenedKeyGeneration(TDataTable& config, qint64 generation);

// Fills the web addresses from the product base address when slot 17 is empty
// or the format level is below 20 (in memory only).
void CompleteWebAddresses(TDataTable& config, const QString& baseAddress);

// The build's initial password and product base address. The base address is
// built into the program only enciphered (see CMake) and deciphered here.
QString InitialPassword();
QString DefaultWebBase();

} // namespace nimbrel
