/*
 * Parses the MPEG-1 and MPEG-2 headers that stand between slices and stores their fields in the
 * decoder or in the layer record that ld points to. Get_Hdr moves from start code to start code
 * and hands each header to its parser, which reads its fixed fields and then lets
 * extension_and_user_data take whatever follows. Later fields depend on earlier ones: extensions
 * widen or override values from the sequence header, and slice_header chooses its layout from what
 * the sequence and picture extensions left behind. Frame numbers are derived last, once a picture
 * header is complete.
 */
#include "decoder/gethdr.h"

#include <cstdio>

#include "common/tables.h"
#include "decoder/getbits.h"
#include "decoder/decoder.h"

namespace dec {

namespace {

void copy_matrix(int *dst, const int *src) {
  for (int i = 0; i < 64; i++) dst[i] = src[i];
}

// A 15-bit two's complement field.
int signed15(unsigned v) { return v >= 16384 ? static_cast<int>(v) - 32768 : static_cast<int>(v); }

}  // namespace

// 64 matrix entries in zig-zag order into a raster-order matrix.
void Decoder::read_matrix(int *matrix) {
  // The i-th byte read lands at raster position scan[0][i]; the third byte (i = 2), for example,
  // goes to position 8, the start of the second row. Table 0 is used whatever alternate_scan says,
  // since that flag does not affect how matrices are sent.
  for (int i = 0; i < 64; i++) matrix[scan[0][i]] = static_cast<int>(Get_Bits(8));
}

// Within a window (and packet) the bytes are searched at once; the steps
// that read the next window or packet go byte by byte, so the reader ends
// as it would byte by byte, after the same reads.
void Decoder::next_start_code() {
  // The low three bits of bit_count are what remains of a partly read byte. On a byte boundary
  // this flushes nothing, so a second call at a start code leaves the reader where it is; callers
  // rely on that.
  Flush_Buffer(ld->bit_count & 7);
  while (Show_Bits(24) != 0x01)
    if (!scan_window_for_start_code(ld)) Flush_Buffer(8);
}

int Decoder::Get_Hdr() {
  for (;;) {
    next_start_code();
    // Consumes the whole start code, so each header parser begins at its first field.
    unsigned code = Get_Bits32();
    switch (code) {
      case SEQUENCE_HEADER_CODE:
        sequence_header();
        break;
      case GROUP_START_CODE:
        group_of_pictures_header();
        break;
      case PICTURE_START_CODE:
        picture_header();
        return 1;
      case SEQUENCE_END_CODE:
        return 0;
      default:
        break;  // slices outside a picture, reserved and stray codes
    }
  }
}

void Decoder::sequence_header() {
  horizontal_size = static_cast<int>(Get_Bits(12));
  vertical_size = static_cast<int>(Get_Bits(12));
  aspect_ratio_information = static_cast<int>(Get_Bits(4));
  frame_rate_code = static_cast<int>(Get_Bits(4));
  bit_rate_value = static_cast<int>(Get_Bits(18));
  marker_bit("sequence_header()");
  vbv_buffer_size = static_cast<int>(Get_Bits(10));
  constrained_parameters_flag = static_cast<int>(Get_Bits(1));

  // A clear flag restores the default matrix instead of keeping the current one, so a repeated
  // sequence header also discards matrices loaded by an earlier quant_matrix_extension.
  if ((ld->load_intra_quantizer_matrix = static_cast<int>(Get_Bits(1))))
    read_matrix(ld->intra_quantizer_matrix);
  else
    for (int i = 0; i < 64; i++) ld->intra_quantizer_matrix[i] = default_intra_quantizer_matrix[i];

  if ((ld->load_non_intra_quantizer_matrix = static_cast<int>(Get_Bits(1))))
    read_matrix(ld->non_intra_quantizer_matrix);
  else
    for (int i = 0; i < 64; i++) ld->non_intra_quantizer_matrix[i] = 16;

  // Chrominance starts with the luminance matrices, so both loads above must be finished first.
  // Only quant_matrix_extension can make them differ.
  copy_matrix(ld->chroma_intra_quantizer_matrix, ld->intra_quantizer_matrix);
  copy_matrix(ld->chroma_non_intra_quantizer_matrix, ld->non_intra_quantizer_matrix);

  // Must run before the check below, because sequence_extension may still change the picture size
  // read above.
  extension_and_user_data();

  // A sequence header inside a running sequence must describe the pictures
  // the frame stores were built for.
  Check_Repeated_Sequence_Header();
}

void Decoder::group_of_pictures_header() {
  // Only the base layer drives frame numbering. Numbers restart just above the highest one given
  // so far: with a maximum of 11 the base becomes 12, and temporal_reference 2 is then frame 14.
  // The reset flag keeps the drop in temporal_reference from being taken for a counter wrap.
  if (ld == &base) {
    Temporal_Reference_GOP_Reset = 1;
    Temporal_Reference_Base = True_Framenum_max + 1;
  }
  drop_flag = static_cast<int>(Get_Bits(1));
  hour = static_cast<int>(Get_Bits(5));
  minute = static_cast<int>(Get_Bits(6));
  marker_bit("group_of_pictures_header()");
  sec = static_cast<int>(Get_Bits(6));
  frame = static_cast<int>(Get_Bits(6));
  closed_gop = static_cast<int>(Get_Bits(1));
  broken_link = static_cast<int>(Get_Bits(1));
  extension_and_user_data();
}

void Decoder::picture_header() {
  // Cleared for each picture because only picture_spatial_scalable_extension sets it; a stale 1
  // would make Decode_Picture run Spatial_Prediction for a picture that has no such extension.
  ld->has_spatial_extension = 0;
  temporal_reference = static_cast<int>(Get_Bits(10));
  picture_coding_type = static_cast<int>(Get_Bits(3));
  vbv_delay = static_cast<int>(Get_Bits(16));
  // These fields are present only for the picture types tested; for other types the members keep
  // their previous values.
  if (picture_coding_type == P_TYPE || picture_coding_type == B_TYPE) {
    full_pel_forward_vector = static_cast<int>(Get_Bits(1));
    forward_f_code = static_cast<int>(Get_Bits(3));
  }
  if (picture_coding_type == B_TYPE) {
    full_pel_backward_vector = static_cast<int>(Get_Bits(1));
    backward_f_code = static_cast<int>(Get_Bits(3));
  }
  extra_bit_information();
  extension_and_user_data();
  // Needs the picture_coding_type and temporal_reference just read.
  Update_Temporal_Reference_Tacking_Data();
}

// Under data partitioning start_of_slice calls this twice, with ld on base and then on enhan, so
// each layer keeps its own scale, breakpoint and intra_slice.
int Decoder::slice_header() {
  // start_of_slice shifts the result left by 7 and adds it to the row from the start code:
  // extension 1 with slice code 1 gives row 128, counted from 0.
  int slice_vertical_position_extension = 0;
  if (ld->is_mpeg2 && vertical_size > 2800)
    slice_vertical_position_extension = static_cast<int>(Get_Bits(3));
  if (ld->scalable_mode == SC_DP) ld->priority_breakpoint = static_cast<int>(Get_Bits(7));

  int quantizer_scale_code = static_cast<int>(Get_Bits(5));
  // Code 5 gives a scale of 10 in linear MPEG-2, the sixth table entry when q_scale_type is set,
  // and plain 5 in MPEG-1.
  if (ld->is_mpeg2)
    ld->quantizer_scale = ld->q_scale_type ? non_linear_mquant_table[quantizer_scale_code]
                                           : quantizer_scale_code << 1;
  else
    ld->quantizer_scale = quantizer_scale_code;

  // Slice extension (MPEG-1: extra slice information of the same shape).
  if (Get_Bits(1)) {
    // The three reads take 1 + 1 + 6 = 8 bits, exactly one MPEG-1 extra information byte, which is
    // why one path serves both standards.
    ld->intra_slice = static_cast<int>(Get_Bits(1));
    Get_Bits(1);  // slice_picture_id_enable
    Get_Bits(6);  // slice_picture_id
    extra_bit_information();
  } else {
    ld->intra_slice = 0;
  }
  return slice_vertical_position_extension;
}

void Decoder::extension_and_user_data() {
  // A sequence extension may also follow a GOP or picture header; what it
  // says must fit the frame stores of the running sequence just as a
  // repeated sequence header must.
  bool sequence_level = false;
  next_start_code();
  for (;;) {
    // Only peeked at: a code that is neither an extension nor user data must stay unread for the
    // caller's own search.
    unsigned code = Show_Bits(32);
    if (code == EXTENSION_START_CODE) {
      Flush_Buffer32();
      int id = static_cast<int>(Get_Bits(4));
      // The check waits until the loop ends, so it sees the combined result when a sequence
      // extension is followed by a scalable one.
      if (id == 1 || id == 5) sequence_level = true;
      switch (id) {
        case 1: sequence_extension(); break;
        case 2: sequence_display_extension(); break;
        case 3: quant_matrix_extension(); break;
        case 4: copyright_extension(); break;
        case 5: sequence_scalable_extension(); break;
        case 7: picture_display_extension(); break;
        case 8: picture_coding_extension(); break;
        case 9: picture_spatial_scalable_extension(); break;
        case 10: picture_temporal_scalable_extension(); break;
        default:
          env->logf("reserved extension start code ID %d\n", id);
          break;
      }
      // Skips whatever the extension left unread, including the whole body of a reserved one, so
      // the loop top again stands at a start code. The user data branch gets the same from
      // user_data.
      next_start_code();
    } else if (code == USER_DATA_START_CODE) {
      Flush_Buffer32();
      user_data();
    } else {
      if (sequence_level) Check_Repeated_Sequence_Header();
      return;
    }
  }
}

void Decoder::user_data() { next_start_code(); }

void Decoder::marker_bit(const char *) { Flush_Buffer(1); }

int Decoder::extra_bit_information() {
  int byte_count = 0;
  // Each 1 bit announces one more byte, and the closing 0 is consumed by the loop test. The bits
  // 1, eight data bits, 0 use up 10 bits and return 1.
  while (Get_Bits1()) {
    Flush_Buffer(8);
    byte_count++;
  }
  return byte_count;
}

// Example with base 0 and old reference 1022: a P picture with reference 1 sets the wrap flag and
// becomes frame 1025. A following B picture with 1023 is above the old reference and stays 1023,
// while one with 0 becomes 1024. The next reference frame, with 4, moves the base to 1024 and
// becomes 1028.
void Decoder::Update_Temporal_Reference_Tacking_Data() {
  if (ld != &base) return;
  // The second field of a frame repeats the temporal_reference of the first, so the inequality
  // keeps it from updating the state twice.
  if ((picture_coding_type == I_TYPE || picture_coding_type == P_TYPE) &&
      temporal_reference != temporal_reference_old) {
    // First field of a reference frame.
    if (temporal_reference_wrap) {
      // The wrap is folded into the base only now, because B pictures from before the wrap may
      // still arrive after the reference frame that wrapped.
      Temporal_Reference_Base += 1024;
      temporal_reference_wrap = 0;
    }
    if (temporal_reference < temporal_reference_old && !Temporal_Reference_GOP_Reset)
      temporal_reference_wrap = 1;  // the 10-bit counter wrapped without a GOP header
    temporal_reference_old = temporal_reference;
    Temporal_Reference_GOP_Reset = 0;
  }
  True_Framenum = Temporal_Reference_Base + temporal_reference;
  // B pictures between the wrap and the next reference frame.
  if (temporal_reference_wrap && temporal_reference <= temporal_reference_old)
    True_Framenum += 1024;
  // B pictures arrive after a reference frame with a higher number, so the last number is not
  // always the highest; the next GOP base needs the maximum.
  if (True_Framenum > True_Framenum_max) True_Framenum_max = True_Framenum;
}

void Decoder::sequence_extension() {
  // From here on slice_header and decode_block take their MPEG-2 paths for this layer.
  ld->is_mpeg2 = 1;
  // Back to no scalability; a sequence_scalable_extension that comes later sets the mode again, so
  // the order of the two matters.
  ld->scalable_mode = SC_NONE;
  layer_id = 0;

  profile_and_level_indication = static_cast<int>(Get_Bits(8));
  progressive_sequence = static_cast<int>(Get_Bits(1));
  chroma_format = static_cast<int>(Get_Bits(2));
  int horizontal_size_extension = static_cast<int>(Get_Bits(2));
  int vertical_size_extension = static_cast<int>(Get_Bits(2));
  int bit_rate_extension = static_cast<int>(Get_Bits(12));
  marker_bit("sequence_extension");
  int vbv_buffer_size_extension = static_cast<int>(Get_Bits(8));
  low_delay = static_cast<int>(Get_Bits(1));
  frame_rate_extension_n = static_cast<int>(Get_Bits(2));
  frame_rate_extension_d = static_cast<int>(Get_Bits(5));

  // The extension supplies bits 12 and 13. The mask drops those of an earlier extension, so
  // repeating it is harmless: extension 1 with a base width of 720 gives 4096 + 720 = 4816 each
  // time.
  horizontal_size = (horizontal_size_extension << 12) | (horizontal_size & 0x0FFF);
  vertical_size = (vertical_size_extension << 12) | (vertical_size & 0x0FFF);
  // Added in unsigned arithmetic: a stream that repeats the extension adds
  // it again, which must wrap rather than overflow.
  bit_rate_value = (int)((unsigned)bit_rate_value + ((unsigned)bit_rate_extension << 18));
  vbv_buffer_size = (int)((unsigned)vbv_buffer_size + ((unsigned)vbv_buffer_size_extension << 10));
}

void Decoder::sequence_display_extension() {
  video_format = static_cast<int>(Get_Bits(3));
  color_description = static_cast<int>(Get_Bits(1));
  // Without a colour description the three members keep their earlier values.
  if (color_description) {
    color_primaries = static_cast<int>(Get_Bits(8));
    transfer_characteristics = static_cast<int>(Get_Bits(8));
    matrix_coefficients = static_cast<int>(Get_Bits(8));
  }
  display_horizontal_size = static_cast<int>(Get_Bits(14));
  marker_bit("sequence_display_extension");
  display_vertical_size = static_cast<int>(Get_Bits(14));
}

void Decoder::quant_matrix_extension() {
  // Unlike in the sequence header, a clear flag leaves the matrix in force. Luminance loads also
  // overwrite the chrominance copies, so the separate chrominance matrices must be read after
  // them, as the stream order has it.
  if ((ld->load_intra_quantizer_matrix = static_cast<int>(Get_Bits(1)))) {
    read_matrix(ld->intra_quantizer_matrix);
    copy_matrix(ld->chroma_intra_quantizer_matrix, ld->intra_quantizer_matrix);
  }
  if ((ld->load_non_intra_quantizer_matrix = static_cast<int>(Get_Bits(1)))) {
    read_matrix(ld->non_intra_quantizer_matrix);
    copy_matrix(ld->chroma_non_intra_quantizer_matrix, ld->non_intra_quantizer_matrix);
  }
  if ((ld->load_chroma_intra_quantizer_matrix = static_cast<int>(Get_Bits(1))))
    read_matrix(ld->chroma_intra_quantizer_matrix);
  if ((ld->load_chroma_non_intra_quantizer_matrix = static_cast<int>(Get_Bits(1))))
    read_matrix(ld->chroma_non_intra_quantizer_matrix);
}

void Decoder::copyright_extension() {
  copyright_flag = static_cast<int>(Get_Bits(1));
  copyright_identifier = static_cast<int>(Get_Bits(8));
  original_or_copy = static_cast<int>(Get_Bits(1));
  Get_Bits(7);  // reserved
  marker_bit("copyright_extension(), first marker bit");
  copyright_number_1 = static_cast<int>(Get_Bits(20));
  marker_bit("copyright_extension(), second marker bit");
  copyright_number_2 = static_cast<int>(Get_Bits(22));
  marker_bit("copyright_extension(), third marker bit");
  copyright_number_3 = static_cast<int>(Get_Bits(22));
}

void Decoder::sequence_scalable_extension() {
  // The 2-bit code is stored plus one, giving modes 1 to 4.
  ld->scalable_mode = static_cast<int>(Get_Bits(2)) + 1;
  layer_id = static_cast<int>(Get_Bits(4));
  if (ld->scalable_mode == SC_SPAT) {
    lower_layer_prediction_horizontal_size = static_cast<int>(Get_Bits(14));
    marker_bit("sequence_scalable_extension()");
    lower_layer_prediction_vertical_size = static_cast<int>(Get_Bits(14));
    horizontal_subsampling_factor_m = static_cast<int>(Get_Bits(5));
    horizontal_subsampling_factor_n = static_cast<int>(Get_Bits(5));
    vertical_subsampling_factor_m = static_cast<int>(Get_Bits(5));
    vertical_subsampling_factor_n = static_cast<int>(Get_Bits(5));
  }
  if (ld->scalable_mode == SC_TEMP) Error("temporal scalability not implemented\n");
}

void Decoder::picture_display_extension() {
  // One offset pair is sent per displayed field or frame, so the count rests on flags that
  // sequence_extension and picture_coding_extension must already have set. An interlaced frame
  // picture with repeat_first_field has 3 pairs, a single field has 1; a wrong count would
  // misplace every later read in this extension.
  int number_of_frame_center_offsets;
  if (picture_structure != FRAME_PICTURE)
    number_of_frame_center_offsets = 1;
  else if (progressive_sequence)
    number_of_frame_center_offsets = repeat_first_field ? (top_field_first ? 3 : 2) : 1;
  else
    number_of_frame_center_offsets = repeat_first_field ? 3 : 2;

  for (int i = 0; i < number_of_frame_center_offsets; i++) {
    frame_center_horizontal_offset[i] = static_cast<int>(Get_Bits(16));
    marker_bit("picture_display_extension, first marker bit");
    frame_center_vertical_offset[i] = static_cast<int>(Get_Bits(16));
    marker_bit("picture_display_extension, second marker bit");
  }
}

void Decoder::picture_coding_extension() {
  // The first index is the direction (0 forward, 1 backward), the second the component (0
  // horizontal, 1 vertical).
  f_code[0][0] = static_cast<int>(Get_Bits(4));
  f_code[0][1] = static_cast<int>(Get_Bits(4));
  f_code[1][0] = static_cast<int>(Get_Bits(4));
  f_code[1][1] = static_cast<int>(Get_Bits(4));
  intra_dc_precision = static_cast<int>(Get_Bits(2));
  // Decode_Picture pairs fields by this value, and picture_display_extension counts its offsets
  // from it.
  picture_structure = static_cast<int>(Get_Bits(2));
  top_field_first = static_cast<int>(Get_Bits(1));
  frame_pred_frame_dct = static_cast<int>(Get_Bits(1));
  concealment_motion_vectors = static_cast<int>(Get_Bits(1));
  // Kept per layer, like alternate_scan below, since base and enhancement pictures may quantise
  // and scan differently; the other fields are shared by both layers.
  ld->q_scale_type = static_cast<int>(Get_Bits(1));
  intra_vlc_format = static_cast<int>(Get_Bits(1));
  ld->alternate_scan = static_cast<int>(Get_Bits(1));
  repeat_first_field = static_cast<int>(Get_Bits(1));
  chroma_420_type = static_cast<int>(Get_Bits(1));
  progressive_frame = static_cast<int>(Get_Bits(1));
  composite_display_flag = static_cast<int>(Get_Bits(1));
  if (composite_display_flag) {
    v_axis = static_cast<int>(Get_Bits(1));
    field_sequence = static_cast<int>(Get_Bits(3));
    sub_carrier = static_cast<int>(Get_Bits(1));
    burst_amplitude = static_cast<int>(Get_Bits(7));
    sub_carrier_phase = static_cast<int>(Get_Bits(8));
  }
}

void Decoder::picture_spatial_scalable_extension() {
  // Tells Decode_Picture to form the spatial prediction before it decodes the slices.
  ld->has_spatial_extension = 1;
  lower_layer_temporal_reference = static_cast<int>(Get_Bits(10));
  marker_bit("picture_spatial_scalable_extension(), first marker bit");
  // Offsets are signed: a field of 32767 becomes -1, while 16383 is the largest positive value.
  lower_layer_horizontal_offset = signed15(Get_Bits(15));
  marker_bit("picture_spatial_scalable_extension(), second marker bit");
  lower_layer_vertical_offset = signed15(Get_Bits(15));
  spatial_temporal_weight_code_table_index = static_cast<int>(Get_Bits(2));
  lower_layer_progressive_frame = static_cast<int>(Get_Bits(1));
  lower_layer_deinterlaced_field_select = static_cast<int>(Get_Bits(1));
}

void Decoder::picture_temporal_scalable_extension() { Error("temporal scalability not supported\n"); }

}  // namespace dec
