#include "core/Config.h"

#include "core/CryptUtils.h"
#include "platform/FileLock.h"

#include <QDir>
#include <QFileInfo>

namespace nimbrel {

QString ConfigPath(const QString& dataFolder)
{
    return QDir(dataFolder).filePath(QStringLiteral("Config.db"));
}

std::unique_ptr<TDataTable> OpenConfiguration(const QString& dataFolder, int languageNumber,
                                              const QString& initialPassword)
{
    const QString path = ConfigPath(dataFolder);
    auto config = std::make_unique<TDataTable>(QString(), ColumnSet{});
    config->SetSaveLockPath(SaveLockPath(dataFolder));
    if (QFileInfo::exists(path)) {
        config->Load(path); // an unreadable record raises and stays untouched
        if (config->GetPropCount() < kConfigSlots)
            config->SetPropCount(kConfigSlots);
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
    config->GetProp(slot::LockMinutes).SetValue(2);
    config->GetProp(slot::ModuleMask).SetValue(29);
    const QString salt = GetRandomStr(8, 0);
    config->GetProp(slot::PasswordSalt).SetText(salt);
    QString salted = salt + initialPassword;
    config->GetProp(slot::PasswordHash).SetText(HashString(salted, 2));
    salted.fill(QLatin1Char('0'));
    config->GetProp(slot::StartCount).SetValue(0);
    config->GetProp(slot::MinutesOfUse).SetValue(0);
    config->SaveAs(path);   // the new record is on disk before the login
    return config;
}

void CompleteWebAddresses(TDataTable& config, const QString& baseAddress)
{
    if (!config.GetProp(slot::WebBase).GetText().isEmpty() && config.GetProp(slot::FormatLevel).GetValue() >= 20)
        return;
    const QString& base = baseAddress;
    config.GetProp(slot::WebBase).SetText(base);
    config.GetProp(slot::WebSite).SetText(base);
    config.GetProp(slot::ForumPage).SetText(base + QStringLiteral("/forum.shtml"));
    config.GetProp(slot::SupportPage).SetText(base + QStringLiteral("/support.shtml"));
    config.GetProp(slot::UpdateBase).SetText(base);
}

} // namespace nimbrel
