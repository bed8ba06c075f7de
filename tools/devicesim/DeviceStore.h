// The repository a simulated device serves: read-only, and its chunk reads
// hand over the stored bytes without hashing them first. Whoever receives a
// chunk from the device checks it against its id anyway (the computer's
// receiver and its on-demand reads refuse bytes that do not match), so the
// device's own check would only cost its one server thread the time of a
// second hash. A chunk damaged on the device's disk therefore reaches the
// computer as it is, where it is refused.
#pragma once

#include "LocalSyncIF.h"

class DeviceStore : public LocalSyncIF {
public:
    explicit DeviceStore(LocalClientFS *clientFS);

    bool readChunk(const StoreDescID &id, uint8_t *buf, uint32_t bufLen, uint32_t *len, bool touch) override;
};
