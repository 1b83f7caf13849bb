// Program-wide state of qv_vidunpack shared between its modules.
//
// Module-private state stays static inside its module; state that one module
// owns but others read is declared in that module's header.  Everything
// here is defined in global.cpp; dec_reset_state() restores the start-up
// values (tests and fuzz targets run the decoder more than once).
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/hostlink.h"

namespace dec {

// Picture coding types and structures.
constexpr int I_TYPE = 1, P_TYPE = 2, B_TYPE = 3, D_TYPE = 4;
constexpr int TOP_FIELD = 1, BOTTOM_FIELD = 2, FRAME_PICTURE = 3;
// Macroblock type bits.
constexpr int MACROBLOCK_INTRA = 1, MACROBLOCK_PATTERN = 2, MACROBLOCK_MOTION_BACKWARD = 4,
              MACROBLOCK_MOTION_FORWARD = 8, MACROBLOCK_QUANT = 16,
              SPATIAL_TEMPORAL_WEIGHT_CODE_FLAG = 32, PERMITTED_SPATIAL_TEMPORAL_WEIGHT_CLASS = 64;
// Motion types.
constexpr int MC_FIELD = 1, MC_FRAME = 2, MC_16X8 = 2, MC_DMV = 3;
// Chroma formats.
constexpr int CHROMA420 = 1, CHROMA422 = 2, CHROMA444 = 3;
// Scalable modes as kept in layer_state (stream code + 1).
constexpr int SC_NONE = 0, SC_DP = 1, SC_SPAT = 2, SC_SNR = 3, SC_TEMP = 4;

// Start codes.
constexpr unsigned PICTURE_START_CODE = 0x100, SLICE_START_CODE_MIN = 0x101,
                   SLICE_START_CODE_MAX = 0x1AF, USER_DATA_START_CODE = 0x1B2,
                   SEQUENCE_HEADER_CODE = 0x1B3, SEQUENCE_ERROR_CODE = 0x1B4,
                   EXTENSION_START_CODE = 0x1B5, SEQUENCE_END_CODE = 0x1B7,
                   GROUP_START_CODE = 0x1B8, SYSTEM_START_CODE_MIN = 0x1B9,
                   SYSTEM_START_CODE_MAX = 0x1FF, ISO_END_CODE = 0x1B9,
                   PACK_START_CODE = 0x1BA, SYSTEM_START_CODE = 0x1BB,
                   VIDEO_ELEMENTARY_STREAM = 0x1E0;

// Per-layer state: bit reader, per-layer header state and the blocks of the
// macroblock being decoded.
struct layer_state {
  int input_file;
  unsigned char read_buffer[2048];
  // Positions in window coordinates: byte offsets from read_buffer[0].  A
  // skip in the packet layer may move read_pointer past the window (>= 2048);
  // packet_end may lie beyond it or, after windows have been read, before
  // it.  Kept as offsets so that no pointer outside the window is formed.
  long read_pointer;
  uint32_t bit_buffer;
  long packet_end;
  int bit_count;
  int intra_quantizer_matrix[64];
  int non_intra_quantizer_matrix[64];
  int chroma_intra_quantizer_matrix[64];
  int chroma_non_intra_quantizer_matrix[64];
  int load_intra_quantizer_matrix;
  int load_non_intra_quantizer_matrix;
  int load_chroma_intra_quantizer_matrix;
  int load_chroma_non_intra_quantizer_matrix;
  int is_mpeg2;
  int scalable_mode;
  int q_scale_type;
  int alternate_scan;
  int has_spatial_extension;
  int priority_breakpoint;
  int quantizer_scale;
  int intra_slice;
  alignas(32) short block[12][64];
  // Bit comp set: block[comp] is known to hold only zeros (cleared and
  // not written since).  Every writer of a block clears its bit.
  unsigned zero_blocks;
  // Window offset where the file's data ends and the end-of-data pattern
  // begins (BUFFER_SIZE or more while the window holds only file data).
  long data_end;
  // Bytes read from input_file ahead of the windows, so that the file is
  // read in large pieces; file_ahead_pos..file_ahead_len not yet used.
  // Emptied by Initialize_Buffer, which follows every opening and rewind.
  unsigned char file_ahead[32768];
  long file_ahead_pos, file_ahead_len;
};

extern layer_state base, enhan, *ld;
extern int System_Stream_Flag;

// Options.
extern char Main_Bitstream_Filename[256];
extern int Main_Bitstream_Flag;
extern char Enhancement_Layer_Bitstream_Filename[256];
extern int Two_Streams;
extern char Lower_Layer_Picture_Filename[256];
extern char Substitute_Picture_Filename[256];
extern int Ersatz_Flag;
extern int Big_Picture_Flag;
extern char Output_Picture_Filename[256];
extern int Output_Type;
extern int Frame_Store_Flag;
extern int Reference_IDCT_Flag;
extern int Quiet_Flag;
extern char Error_Text[256];

// Clip table: Clip[i] valid for -384 .. 639.
extern unsigned char *Clip;

// Geometry and frame stores (per sequence).
extern int mb_width, mb_height;
extern int Coded_Picture_Width, Coded_Picture_Height;
extern int Chroma_Width, Chroma_Height;
extern int block_count;
extern unsigned char *backward_reference_frame[3], *forward_reference_frame[3], *auxframe[3];
extern unsigned char *current_frame[3];
extern unsigned char *substitute_frame[3];
extern unsigned char *llframe0[3], *llframe1[3];
extern short *lltmp;
// Allocated sizes of the lower-layer planes (luminance bytes) and of lltmp
// (samples), so that values read later from the stream can be checked.
extern std::size_t llframe_size, lltmp_size;

// Header values (shared by both layers).
extern int horizontal_size, vertical_size;
extern int aspect_ratio_information, frame_rate_code, bit_rate_value, vbv_buffer_size;
extern int constrained_parameters_flag;
extern int drop_flag, hour, minute, sec, frame, closed_gop, broken_link;
extern int temporal_reference, picture_coding_type, vbv_delay;
extern int full_pel_forward_vector, forward_f_code, full_pel_backward_vector, backward_f_code;
extern int True_Framenum, Temporal_Reference_Base, True_Framenum_max,
    Temporal_Reference_GOP_Reset;

// Extension values.
extern int profile_and_level_indication, progressive_sequence, chroma_format, low_delay;
extern int frame_rate_extension_n, frame_rate_extension_d;
extern int video_format, color_description, color_primaries, transfer_characteristics,
    matrix_coefficients;
extern int display_horizontal_size, display_vertical_size;
extern int layer_id, lower_layer_prediction_horizontal_size,
    lower_layer_prediction_vertical_size, horizontal_subsampling_factor_m,
    horizontal_subsampling_factor_n, vertical_subsampling_factor_m,
    vertical_subsampling_factor_n;
extern int f_code[2][2];
extern int intra_dc_precision, picture_structure, top_field_first, frame_pred_frame_dct,
    concealment_motion_vectors, intra_vlc_format, repeat_first_field, chroma_420_type,
    progressive_frame, composite_display_flag, v_axis, field_sequence, sub_carrier,
    burst_amplitude, sub_carrier_phase;
extern int frame_center_horizontal_offset[3], frame_center_vertical_offset[3];
extern int lower_layer_temporal_reference, lower_layer_horizontal_offset,
    lower_layer_vertical_offset, spatial_temporal_weight_code_table_index,
    lower_layer_progressive_frame, lower_layer_deinterlaced_field_select;

void dec_reset_state();

}  // namespace dec
