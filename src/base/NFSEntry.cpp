/*
 * Decodes through a cursor of its own and fills the fields only after every part was read, so a
 * short buffer leaves no half-decoded entry.
 */
#include "NFSEntry.h"

#include "Xdr.h"

NFSEntry::NFSEntry(NFSFileAttrib *attributes, const uint8_t *buffer, uint32_t &position, uint32_t length)
    : attributes(attributes)
{
    uint32_t at = position;
    uint32_t id;
    if (!xdrGetUint32(buffer, at, length, id))
        return;
    char text[kMaxName + 1];
    bool cut = false;
    // A name reported as cut is kept in shortened form.
    if (!xdrGetString(buffer, at, length, text, sizeof text, &cut) && !cut)
        return;
    uint32_t entryCookie;
    if (!xdrGetUint32(buffer, at, length, entryCookie))
        return;
    fileid = id;
    name = text;
    cookie = entryCookie;
    position = at;
}
