#pragma once

#include <Akonadi/ItemSerializerPlugin>

#include <QObject>

namespace tarvio::akonadi {

// Hands every payload over as the bytes Akonadi keeps (for calendar items,
// the iCalendar text of one component) and writes bytes back as they are:
// the iCalendar core reads and writes the text itself, so KCalendarCore never
// parses or writes an item in the helper.
class RawPayload final : public QObject, public Akonadi::ItemSerializerPlugin {
    Q_OBJECT
    Q_INTERFACES(Akonadi::ItemSerializerPlugin)

public:
    // Makes it the serializer of every item of this process.
    static void install();

    bool deserialize(Akonadi::Item& item, const QByteArray& label, QIODevice& data, int version) override;
    void serialize(const Akonadi::Item& item, const QByteArray& label, QIODevice& data, int& version) override;
};

}
