/*
 * Passes Akonadi item payloads through as raw bytes: install registers one instance as the
 * serializer for the whole process, deserialize stores the bytes as a QByteArray payload, and
 * serialize writes them back.
 */
#include "calendar/akonadi/RawPayload.h"

#include <Akonadi/Item>

#include <QIODevice>

namespace tarvio::akonadi {

void RawPayload::install()
{
    // A function-local static, so the registered pointer stays valid for the rest of the process.
    static RawPayload plugin;
    Akonadi::ItemSerializerPlugin::overridePluginLookup(&plugin);
}

bool RawPayload::deserialize(Akonadi::Item& item, const QByteArray& label, QIODevice& data, int)
{
    // Any other part label is declined with false, so only the full payload is ever filled.
    if (label != Akonadi::Item::FullPayload)
        return false;
    item.setPayload<QByteArray>(data.readAll());
    return true;
}

void RawPayload::serialize(const Akonadi::Item& item, const QByteArray& label, QIODevice& data, int&)
{
    if (label != Akonadi::Item::FullPayload || !item.hasPayload<QByteArray>())
        return;
    data.write(item.payload<QByteArray>());
}

}
