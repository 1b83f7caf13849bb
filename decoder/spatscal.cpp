#include "decoder/spatscal.h"

namespace dec {

// Placeholder until spatial scalability lands.
void Spatial_Prediction() {}

}  // namespace dec
