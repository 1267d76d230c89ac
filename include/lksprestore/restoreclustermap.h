// The cluster geometry that a restore along a cluster list needs: cluster
// size, sectors per cluster and the first sector of a cluster. The FAT rescue
// facade and the analysers answer these three calls; EngineClusterMap adapts
// any of them without their knowing of this interface.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

class RestoreClusterMap {
public:
    virtual ~RestoreClusterMap() = default;
    virtual uint32_t getClusterBufferSize() = 0;  // bytes per cluster
    virtual uint32_t getSectorPerCluster() = 0;
    virtual uint64_t convertClusterToLBA(uint32_t cluster) = 0;
};

template <class Engine>
class EngineClusterMap : public RestoreClusterMap {
public:
    explicit EngineClusterMap(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

    uint32_t getClusterBufferSize() override { return engine_->getClusterBufferSize(); }
    uint32_t getSectorPerCluster() override { return engine_->getSectorPerCluster(); }
    uint64_t convertClusterToLBA(uint32_t cluster) override { return engine_->convertClusterToLBA(cluster); }

private:
    std::shared_ptr<Engine> engine_;
};

// The engine as a cluster map; empty for an empty engine.
template <class Engine>
std::shared_ptr<RestoreClusterMap> makeRestoreClusterMap(std::shared_ptr<Engine> engine)
{
    if (!engine) return nullptr;
    return std::make_shared<EngineClusterMap<Engine>>(std::move(engine));
}
