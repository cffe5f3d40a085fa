/*
 * Reads collection ids and colours from KDE's settings files, opening the file again as a
 * SimpleConfig on every call, so edits made since the last call show up.
 */
#include "calendar/akonadi/KdeSettings.h"

#include <KConfig>
#include <KConfigGroup>

#include <QStringList>

namespace tarvio::akonadi {

namespace {

std::optional<int64_t> collectionEntry(const char* file, const char* group, const char* key)
{
    KConfig config(QString::fromLatin1(file), KConfig::SimpleConfig);
    bool ok = false;
    // A missing entry reads as an empty string, which fails toLongLong and, like a negative id,
    // gives none.
    qlonglong value = KConfigGroup(&config, group).readEntry(key, QString()).toLongLong(&ok);
    if (!ok || value < 0)
        return std::nullopt;
    return value;
}

}

std::optional<int64_t> defaultEventCollection()
{
    return collectionEntry("korganizerrc", "Calendar", "Default Calendar");
}

std::optional<int64_t> lastUsedTodoCollection()
{
    return collectionEntry("kalendarrc", "Editor", "lastUsedTodoCollection");
}

std::optional<Rgb> collectionColor(int64_t collection)
{
    KConfig config(QStringLiteral("korganizerrc"), KConfig::SimpleConfig);
    QString text = KConfigGroup(&config, "Resources Colors").readEntry(QString::number(collection), QString());
    QStringList parts = text.split(QLatin1Char(','));
    if (parts.size() < 3)
        return std::nullopt;
    double channels[3];
    for (int index = 0; index < 3; index++) {
        bool ok = false;
        int value = parts[index].trimmed().toInt(&ok);
        if (!ok || value < 0 || value > 255)
            return std::nullopt;
        // Parts past the third are ignored; "255, 128, 0" gives 1.0, about 0.502 and 0.
        channels[index] = value / 255.0;
    }
    return Rgb {channels[0], channels[1], channels[2]};
}

}
