#include "lksprestore/clustertable.h"

// Defined here so that the interface's virtual table and type information
// live in this library alone.
ClusterTable::~ClusterTable() = default;
