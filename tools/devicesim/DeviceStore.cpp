/*
 * Forwards each chunk read to the inherited readChunkForCheck and discards the receiverChecks flag
 * it takes by pointer.
 */
#include "DeviceStore.h"

DeviceStore::DeviceStore(LocalClientFS *clientFS) : LocalSyncIF(clientFS, LocalSyncIF::Mode::ReadOnly) {}

bool DeviceStore::readChunk(const StoreDescID &id, uint8_t *buf, uint32_t bufLen, uint32_t *len, bool touch)
{
    bool receiverChecks = false;
    return readChunkForCheck(id, buf, bufLen, len, touch, &receiverChecks);
}
