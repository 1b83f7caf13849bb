#include "decoder/recon.h"

namespace dec {

void form_predictions(int, int, int, int, int[2][2][2], int[2][2], int[2], int) {}
void form_prediction(unsigned char *[], int, unsigned char *[], int, int, int, int, int, int,
                     int, int, int, int) {}
void form_component_prediction(const unsigned char *, unsigned char *, int, int, int, int, int,
                               int, int, int, int, const unsigned char *, int, int) {}

}  // namespace dec
