// Header writers of the encoder (ISO/IEC 13818-2, or ISO/IEC 11172-2 with
// mpeg1 set).  Each writer aligns to a byte and writes its start code.
#pragma once

namespace enc {

void putseqhdr();                      // sequence header
void putseqext();                      // sequence extension (MPEG-2 only)
void putseqdispext();                  // sequence display extension (MPEG-2 only)
void putuserdata(const char *userdata);  // user data: the string's bytes, no NUL
void putgophdr(int frame, int closed_gop);  // GOP header, time code of tc0 + frame
int frametotc(int frame);              // 25-bit time_code field of a picture number
void putpicthdr();                     // picture header; calls calc_vbv_delay()
void putpictcodext();                  // picture coding extension (MPEG-2 only)
void putseqend();                      // sequence end code (stream ends byte-aligned)

}  // namespace enc
