/*
 * Holds the decoding state as namespace-wide variables and puts it back to its start values
 * between runs. Static storage makes everything without an initialiser zero at program start, and
 * dec_reset_state rebuilds that same state by hand before it resets the header state too. A
 * variable added here therefore needs a matching line in the reset, or its value leaks from one
 * run into the next.
 */
#include "decoder/global.h"

#include <cstring>

#include "decoder/gethdr.h"

namespace dec {

// ld selects the layer being worked on and must point at one of these two objects; base is the
// choice until something moves it.
layer_state base, enhan, *ld = &base;
int System_Stream_Flag;

char Main_Bitstream_Filename[256];
int Main_Bitstream_Flag;
char Enhancement_Layer_Bitstream_Filename[256];
int Two_Streams;
char Lower_Layer_Picture_Filename[256];
char Substitute_Picture_Filename[256];
int Ersatz_Flag;
int Big_Picture_Flag;
char Output_Picture_Filename[256];
int Output_Type;
int Frame_Store_Flag;
int Reference_IDCT_Flag;
// A non-zero default, repeated in dec_reset_state; change both together.
int Quiet_Flag = 1;
char Error_Text[256];

// Not touched by dec_reset_state, so a pointer stored here outlasts a reset.
unsigned char *Clip;

int mb_width, mb_height;
int Coded_Picture_Width, Coded_Picture_Height;
int Chroma_Width, Chroma_Height;
int block_count;
unsigned char *backward_reference_frame[3], *forward_reference_frame[3], *auxframe[3];
unsigned char *current_frame[3];
unsigned char *substitute_frame[3];
unsigned char *llframe0[3], *llframe1[3];
short *lltmp;
std::size_t llframe_size, lltmp_size;

int horizontal_size, vertical_size;
int aspect_ratio_information, frame_rate_code, bit_rate_value, vbv_buffer_size;
int constrained_parameters_flag;
int drop_flag, hour, minute, sec, frame, closed_gop, broken_link;
int temporal_reference, picture_coding_type, vbv_delay;
// The MPEG-1 form of the vector ranges, one code per direction; MPEG-2 pictures carry theirs in
// f_code.
int full_pel_forward_vector, forward_f_code, full_pel_backward_vector, backward_f_code;
int True_Framenum, Temporal_Reference_Base, True_Framenum_max = -1, Temporal_Reference_GOP_Reset;

int profile_and_level_indication, progressive_sequence, chroma_format, low_delay;
int frame_rate_extension_n, frame_rate_extension_d;
int video_format, color_description, color_primaries, transfer_characteristics,
    matrix_coefficients;
int display_horizontal_size, display_vertical_size;
int layer_id, lower_layer_prediction_horizontal_size, lower_layer_prediction_vertical_size,
    horizontal_subsampling_factor_m, horizontal_subsampling_factor_n,
    vertical_subsampling_factor_m, vertical_subsampling_factor_n;
// Indexed as in MPEG-2: first forward (0) or backward (1), then horizontal (0) or vertical (1).
int f_code[2][2];
int intra_dc_precision, picture_structure, top_field_first, frame_pred_frame_dct,
    concealment_motion_vectors, intra_vlc_format, repeat_first_field, chroma_420_type,
    progressive_frame, composite_display_flag, v_axis, field_sequence, sub_carrier,
    burst_amplitude, sub_carrier_phase;
// MPEG-2 sends up to three frame centre offsets per picture, depending on how many fields or
// frames it displays.
int frame_center_horizontal_offset[3], frame_center_vertical_offset[3];
int lower_layer_temporal_reference, lower_layer_horizontal_offset, lower_layer_vertical_offset,
    spatial_temporal_weight_code_table_index, lower_layer_progressive_frame,
    lower_layer_deinterlaced_field_select;

// Nothing is freed here: the buffer pointers are simply overwritten, so whatever they own must be
// released before the call. No decoding may be under way, since both layers and the picture sizes
// vanish.
void dec_reset_state() {
  // Plain integers and arrays: back to zero, then the non-zero defaults.
  std::memset(&base, 0, sizeof base);
  // Clearing by bytes is valid only while layer_state stays plain data; a member with a
  // constructor or owned memory would be corrupted.
  std::memset(&enhan, 0, sizeof enhan);
  ld = &base;
  System_Stream_Flag = 0;
  // A zero first byte is enough to make each name an empty string; the old characters behind it
  // remain.
  Main_Bitstream_Filename[0] = Enhancement_Layer_Bitstream_Filename[0] = 0;
  Lower_Layer_Picture_Filename[0] = Substitute_Picture_Filename[0] = 0;
  Output_Picture_Filename[0] = Error_Text[0] = 0;
  Main_Bitstream_Flag = Two_Streams = Ersatz_Flag = Big_Picture_Flag = 0;
  Output_Type = Frame_Store_Flag = Reference_IDCT_Flag = 0;
  Quiet_Flag = 1;
  mb_width = mb_height = Coded_Picture_Width = Coded_Picture_Height = 0;
  Chroma_Width = Chroma_Height = block_count = 0;
  // All frame pointers go together, so that none keeps the address of a buffer that another has
  // given up.
  for (int i = 0; i < 3; i++)
    backward_reference_frame[i] = forward_reference_frame[i] = auxframe[i] = current_frame[i] =
        substitute_frame[i] = llframe0[i] = llframe1[i] = nullptr;
  lltmp = nullptr;
  // The sizes go back with their pointers, so that no size describes a buffer that is no longer
  // held.
  llframe_size = lltmp_size = 0;
  True_Framenum = Temporal_Reference_Base = Temporal_Reference_GOP_Reset = 0;
  // -1 lies below every frame number from 0 up, whereas 0 would look as if frame 0 had already
  // been counted.
  True_Framenum_max = -1;
  horizontal_size = vertical_size = 0;
  aspect_ratio_information = frame_rate_code = bit_rate_value = vbv_buffer_size = 0;
  constrained_parameters_flag = 0;
  drop_flag = hour = minute = sec = frame = closed_gop = broken_link = 0;
  // 0 is no valid picture_coding_type (I, P, B and D are 1 to 4), so it cannot pass for a picture
  // already read.
  temporal_reference = picture_coding_type = vbv_delay = 0;
  full_pel_forward_vector = forward_f_code = full_pel_backward_vector = backward_f_code = 0;
  profile_and_level_indication = progressive_sequence = chroma_format = low_delay = 0;
  frame_rate_extension_n = frame_rate_extension_d = 0;
  video_format = color_description = color_primaries = transfer_characteristics = 0;
  matrix_coefficients = 0;
  display_horizontal_size = display_vertical_size = 0;
  layer_id = lower_layer_prediction_horizontal_size = lower_layer_prediction_vertical_size = 0;
  horizontal_subsampling_factor_m = horizontal_subsampling_factor_n = 0;
  vertical_subsampling_factor_m = vertical_subsampling_factor_n = 0;
  std::memset(f_code, 0, sizeof f_code);
  // Likewise 0 is no valid picture_structure, while for intra_dc_precision it is a real setting,
  // meaning 8 bits.
  intra_dc_precision = picture_structure = top_field_first = frame_pred_frame_dct = 0;
  concealment_motion_vectors = intra_vlc_format = repeat_first_field = chroma_420_type = 0;
  progressive_frame = composite_display_flag = v_axis = field_sequence = sub_carrier = 0;
  burst_amplitude = sub_carrier_phase = 0;
  std::memset(frame_center_horizontal_offset, 0, sizeof frame_center_horizontal_offset);
  std::memset(frame_center_vertical_offset, 0, sizeof frame_center_vertical_offset);
  lower_layer_temporal_reference = lower_layer_horizontal_offset = 0;
  lower_layer_vertical_offset = spatial_temporal_weight_code_table_index = 0;
  lower_layer_progressive_frame = lower_layer_deinterlaced_field_select = 0;
  Reset_Header_State();
}

}  // namespace dec
