/*
 * Runs the analysis and hands its results out by copy. The error detail and the cluster geometry
 * each have their own mutex, so a reader gets a whole value even while another thread stores a new
 * one.
 */
#include "lkspfatrescue/fatrescueinterface.h"

FATRescueInterface::FATRescueInterface() = default;
FATRescueInterface::~FATRescueInterface() = default;

E_RESCUE_LEVEL FATRescueInterface::analyzeRescueLevel()
{
    try {
        // The level is read only after this returns; an LkIOException skips that read.
        execute(0);
    } catch (const LkIOException& error) {
        rethrowLkIOException(error);
    }
    return getRescueLevel();
}

void FATRescueInterface::getErrDetail(LKSP_ERR_DETAIL& detail) const
{
    std::lock_guard<std::mutex> guard(errDetailMutex_);
    detail = errDetail_;
}

void FATRescueInterface::setErrDetail(const LkIOException& error)
{
    std::lock_guard<std::mutex> guard(errDetailMutex_);
    storeErrDetail(errDetail_, error);
}

ClusterGeometry FATRescueInterface::clusterGeometry() const
{
    std::lock_guard<std::mutex> guard(geometryMutex_);
    return clusterGeometry_;
}

void FATRescueInterface::publishClusterGeometry(const ClusterGeometry& geometry)
{
    std::lock_guard<std::mutex> guard(geometryMutex_);
    clusterGeometry_ = geometry;
}
