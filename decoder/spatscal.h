// Spatial scalability: prediction of an enhancement picture from the
// upsampled lower-layer picture read from a file.
#pragma once

namespace dec {

void Spatial_Prediction();

}  // namespace dec
