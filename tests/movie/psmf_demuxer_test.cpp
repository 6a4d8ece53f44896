/*
 * Feeds hand-built packs to the demuxer and checks the access units that come out, their bytes and
 * their times. Packs go in through push_pack and units come out through pop_video and pop_audio; a
 * video unit is complete only when the next delimiter arrives or end_of_stream is called, so the
 * order of these calls matters in the tests. One test sends the clip through the demuxer into the
 * AVC decoder, and the last ones cover the PSMF header and its stream table.
 */
#include "movie/psmf_demuxer.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "movie/decoders.h"
#include "tests/movie/test_clip.h"

namespace {

using kelvane::movie::AccessUnit;
using kelvane::movie::PsmfDemuxer;
using movie_test::pack;
using movie_test::pes;

using Bytes = std::vector<uint8_t>;

// A tiny "picture": delimiter, then a few bytes that hold no start code.
Bytes picture(uint8_t tag, bool four_byte_start = true) {
    // The start code is part of the unit, so the result is 10 bytes long with the four-byte form
    // and 9 with the three-byte form.
    Bytes out = four_byte_start ? Bytes{0, 0, 0, 1, 9, 0xF0} : Bytes{0, 0, 1, 9, 0xF0};
    out.insert(out.end(), {0x55, tag, tag, 0x77});
    return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// An ATRAC3plus frame: 8-byte header 0F D0 with the size field, then data.
Bytes atrac_frame(uint8_t size_field, uint8_t channel_field, uint8_t fill) {
    // The data is size_field * 8 + 8 bytes long, so a size field of 2 gives 24 data bytes and a
    // frame of 32. The resize fills only what lies behind the header.
    Bytes out = {0x0F, 0xD0, static_cast<uint8_t>(channel_field << 2), size_field, 0, 0, 0, 0};
    out.resize(8 + size_field * 8u + 8u, fill);
    return out;
}

TEST(PsmfDemuxer, RefusesPacksWithoutAPackHeader) {
    PsmfDemuxer demuxer;
    Bytes short_pack = pack({pes(0xE0, picture(1), 90000)});
    // A pack header takes 14 bytes, so 13 is one too few.
    short_pack.resize(13);
    EXPECT_FALSE(demuxer.push_pack(short_pack));
    Bytes wrong = pack({pes(0xE0, picture(1), 90000)});
    // The fourth byte of the start code is what marks a pack; 0xBB marks a system header instead.
    wrong[3] = 0xBB;
    EXPECT_FALSE(demuxer.push_pack(wrong));
    demuxer.end_of_stream();
    // Even the end of the stream releases no unit, so the refused packs left no picture behind.
    EXPECT_FALSE(demuxer.video_ready());
}

TEST(PsmfDemuxer, CutsPicturesAtDelimitersAndTimesThem) {
    PsmfDemuxer demuxer;
    // Three delimiters: two units after the packs, the third at the end. The
    // second picture's packet has no time: it follows the first by 3003.
    ASSERT_TRUE(demuxer.push_pack(pack({pes(0xE0, picture(1), 1000, 900)})));
    ASSERT_TRUE(demuxer.push_pack(pack({pes(0xE0, picture(2, false))})));
    ASSERT_TRUE(demuxer.push_pack(pack({pes(0xE0, picture(3), 9000)})));
    std::optional<AccessUnit> unit = demuxer.pop_video();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->bytes, picture(1));
    EXPECT_EQ(unit->pts, 1000);
    EXPECT_EQ(unit->dts, 900);
    unit = demuxer.pop_video();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->bytes, picture(2, false));
    // Both times move on by 3003 from the unit before: 1000 becomes 4003 and 900 becomes 3903.
    EXPECT_EQ(unit->pts, 4003);
    EXPECT_EQ(unit->dts, 3903);
    // The third picture is already in, but no delimiter after it has closed it yet.
    EXPECT_FALSE(demuxer.video_ready());
    demuxer.end_of_stream();
    unit = demuxer.pop_video();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->bytes, picture(3));
    EXPECT_EQ(unit->pts, 9000);
    // The packet gave only a presentation time, which then serves as the decode time too.
    EXPECT_EQ(unit->dts, 9000);
}

TEST(PsmfDemuxer, FindsADelimiterSplitAcrossPacks) {
    PsmfDemuxer demuxer;
    const Bytes stream = join({picture(1), picture(2)});
    // The second picture's 00 00 00 01 09 is cut after its third byte.
    const size_t cut = picture(1).size() + 3;
    // The first pack ends in 00 00 00 and the second begins with 01 09, so the search for a
    // delimiter must span the bytes kept from the earlier pack.
    demuxer.push_pack(pack({pes(0xE0, Bytes(stream.begin(), stream.begin() + cut))}));
    demuxer.push_pack(pack({pes(0xE0, Bytes(stream.begin() + cut, stream.end()))}));
    demuxer.end_of_stream();
    std::optional<AccessUnit> first = demuxer.pop_video();
    std::optional<AccessUnit> second = demuxer.pop_video();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->bytes, picture(1));
    EXPECT_EQ(second->bytes, picture(2));
    // Neither had a stamp, and no earlier unit gave a time to follow.
    EXPECT_EQ(first->pts, -1);
    EXPECT_EQ(second->dts, -1);
}

TEST(PsmfDemuxer, APacketStartingInsideAUnitTimesTheNextUnit) {
    PsmfDemuxer demuxer;
    const Bytes one = picture(1);
    const Bytes two = picture(2);
    // The second packet opens with the last four bytes of the first picture. Its time, 5000,
    // belongs to the first unit that begins inside it, which is the second picture; the first
    // keeps 100.
    Bytes tail(one.begin() + 6, one.end());
    tail.insert(tail.end(), two.begin(), two.end());
    demuxer.push_pack(pack({pes(0xE0, Bytes(one.begin(), one.begin() + 6), 100),
                            pes(0xE0, tail, 5000)}));
    demuxer.end_of_stream();
    EXPECT_EQ(demuxer.pop_video()->pts, 100);
    EXPECT_EQ(demuxer.pop_video()->pts, 5000);
}

TEST(PsmfDemuxer, CutsAtracFramesAndResynchronises) {
    PsmfDemuxer demuxer;
    const Bytes frame = atrac_frame(2, 1, 0xAB);  // 2 x 8 + 8 = 24 data bytes
    // The two zero bytes in front are not a frame header, so the demuxer has to skip them to find
    // the first 0F D0.
    const Bytes payload = join({Bytes{0, 0}, frame, frame});
    // Only the first ATRAC substream counts; substreams 1 and 0x10 are not it.
    demuxer.push_pack(pack({pes(0xBD, payload, 7000, -1, 0), pes(0xBD, frame, 1, -1, 1),
                            pes(0xBD, frame, 2, -1, 0x10)}));
    std::optional<AccessUnit> first = demuxer.pop_audio();
    std::optional<AccessUnit> second = demuxer.pop_audio();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(demuxer.audio_ready());
    // Units carry the data without the 8-byte header, whereas audio_frame_bytes below counts it:
    // 24 + 8 = 32.
    EXPECT_EQ(first->bytes, Bytes(24, 0xAB));
    EXPECT_EQ(first->pts, 7000);
    // One packet time covers both frames: the first takes 7000 and the second follows 4179 later,
    // at 11179.
    EXPECT_EQ(second->pts, 7000 + 4179);
    EXPECT_EQ(second->dts, second->pts);
    EXPECT_EQ(demuxer.audio_frame_bytes, 32u);
    EXPECT_EQ(demuxer.audio_channels, 1u);
}

TEST(PsmfDemuxer, AnIncompleteAtracFrameWaitsForItsBytes) {
    PsmfDemuxer demuxer;
    const Bytes frame = atrac_frame(3, 2, 0x11);
    // The whole frame is 40 bytes: 8 of header and 3 * 8 + 8 = 32 of data. The first 20 include
    // the header, so the size is known while data is still lacking. The time comes from this
    // packet, where the frame begins; the second packet has none.
    demuxer.push_pack(pack({pes(0xBD, Bytes(frame.begin(), frame.begin() + 20), 500, -1, 0)}));
    EXPECT_FALSE(demuxer.audio_ready());
    demuxer.push_pack(pack({pes(0xBD, Bytes(frame.begin() + 20, frame.end()), -1, -1, 0)}));
    std::optional<AccessUnit> unit = demuxer.pop_audio();
    ASSERT_TRUE(unit);
    EXPECT_EQ(unit->pts, 500);
    EXPECT_EQ(unit->bytes.size(), 32u);
}

TEST(PsmfDemuxer, AStreamWithoutDelimitersStaysBounded) {
    PsmfDemuxer demuxer;
    const Bytes noise(2000, 0x42);
    // Ten packs beyond the limit's worth of noise, so the total pushed surely exceeds the bound
    // and old bytes have to be dropped along the way.
    const size_t packs = PsmfDemuxer::max_pending_video_bytes / 2000 + 10;
    for (size_t i = 0; i < packs; ++i) {
        demuxer.push_pack(pack({pes(0xE0, noise, static_cast<int64_t>(i))}));
        ASSERT_LE(demuxer.pending_bytes(), PsmfDemuxer::max_pending_video_bytes);
    }
    // The stream goes on normally once it delimits its pictures again.
    demuxer.push_pack(pack({pes(0xE0, join({picture(1), picture(2)}), 123)}));
    demuxer.end_of_stream();
    std::optional<AccessUnit> unit = demuxer.pop_video();
    ASSERT_TRUE(unit);
    // The noise in front of the first delimiter is not part of the unit, and none of the times
    // sent with the noise sticks to it.
    EXPECT_EQ(unit->bytes, picture(1));
    EXPECT_EQ(unit->pts, 123);
    ASSERT_TRUE(demuxer.pop_video());
    EXPECT_FALSE(demuxer.video_ready());
}

TEST(PsmfDemuxer, ResetForgetsEverything) {
    PsmfDemuxer demuxer;
    demuxer.push_pack(pack({pes(0xE0, join({picture(1), picture(2)}), 100),
                            pes(0xBD, atrac_frame(1, 1, 0), 200, -1, 0)}));
    // Ending the stream first completes the second picture as well, so the reset has finished
    // units to discard and not just pending bytes.
    demuxer.end_of_stream();
    demuxer.reset();
    EXPECT_FALSE(demuxer.video_ready());
    EXPECT_FALSE(demuxer.audio_ready());
    EXPECT_EQ(demuxer.audio_frame_bytes, 0u);
    // Picture 4 is here only for its delimiter, which completes picture 3 without another
    // end_of_stream.
    demuxer.push_pack(pack({pes(0xE0, join({picture(3), picture(4)}))}));
    // The times restart too: the first unit has no time to follow.
    EXPECT_EQ(demuxer.pop_video()->pts, -1);
}

TEST(PsmfDemuxer, TheClipThroughPacksDecodesAsFfmpegDoes) {
    PsmfDemuxer demuxer;
    for (const auto& p : movie_test::video_packs(movie_test::clip(), 90000)) ASSERT_TRUE(demuxer.push_pack(p));
    demuxer.end_of_stream();
    kelvane::movie::AvcDecoder decoder;
    ASSERT_TRUE(decoder.open());
    kelvane::movie::Picture picture;
    uint32_t units = 0;
    uint32_t shown = 0;
    while (std::optional<AccessUnit> unit = demuxer.pop_video()) {
        EXPECT_EQ(unit->pts, 90000 + 3003 * static_cast<int64_t>(units));
        ++units;
        // Nothing drains the decoder in this test, so the final count of shown pictures holds only
        // if each unit yields its picture at once.
        if (decoder.decode(unit->bytes, picture)) {
            std::vector<uint8_t> planes = picture.y;
            planes.insert(planes.end(), picture.u.begin(), picture.u.end());
            planes.insert(planes.end(), picture.v.begin(), picture.v.end());
            EXPECT_TRUE(planes == movie_test::reference_picture(shown)) << "picture " << shown;
            ++shown;
        }
    }
    EXPECT_EQ(units, movie_test::clip_pictures);
    EXPECT_EQ(shown, movie_test::clip_pictures);
}

// The header's fields are written in full and the bytes then cut to `size`,
// so a header too short for its stream count is still written in bounds.
Bytes psmf_header(size_t size, uint16_t streams) {
    // The fixed fields end at byte 129, so 130 bytes are enough for the writes below whatever size
    // is asked for.
    Bytes out(std::max<size_t>(size, 130), 0);
    const char magic[] = "PSMF0015";
    // Copies eight characters and leaves out the string's terminating zero.
    std::copy(magic, magic + 8, out.begin());
    out[8] = 0, out[9] = 0, out[10] = 0x08, out[11] = 0;      // header size 0x800
    out[12] = 0, out[13] = 0x01, out[14] = 0x02, out[15] = 0x03;
    // Times are six bytes, big-endian: 00 00 00 01 5F 90 at offset 84 is 90000. The end time sets
    // its top byte, worth 2^40, to show that all 48 bits are read.
    out[84 + 3] = 0x01, out[84 + 4] = 0x5F, out[84 + 5] = 0x90;  // start 90000
    out[90] = 0x01, out[95] = 0x02;                           // end 2^40 + 2
    out[128] = static_cast<uint8_t>(streams >> 8);
    out[129] = static_cast<uint8_t>(streams);
    // Entries are 16 bytes each and only whole ones are written, while the count above keeps the
    // full number. With size 200 and five streams, four entries fit, up to byte 194.
    for (size_t i = 0; i < streams && 130 + 16 * i + 16 <= size; ++i) {
        out[130 + 16 * i] = i == 0 ? 0xE0 : 0xBD;
        // Entry 0 gets 0xFF here; the entries after it count up from 0, so entry 2 has private id
        // 1.
        out[130 + 16 * i + 1] = static_cast<uint8_t>(i - 1);
        out[130 + 16 * i + 12] = 30;
        out[130 + 16 * i + 13] = 17;
    }
    out.resize(size);
    return out;
}

TEST(PsmfHeader, ReadsTheStreamTableAndRefusesWhatDoesNotFit) {
    // One byte short of holding the stream count.
    EXPECT_FALSE(kelvane::movie::parse_psmf_header(psmf_header(129, 0)));
    Bytes wrong = psmf_header(200, 1);
    wrong[3] = 'G';
    EXPECT_FALSE(kelvane::movie::parse_psmf_header(wrong));
    // Five entries need 130 + 5 * 16 = 210 bytes: 200 is refused, and 210 just fits.
    EXPECT_FALSE(kelvane::movie::parse_psmf_header(psmf_header(200, 5)));
    const auto header = kelvane::movie::parse_psmf_header(psmf_header(210, 5));
    ASSERT_TRUE(header);
    EXPECT_EQ(header->version, 0x35313030u);  // "0015" read little-endian
    EXPECT_EQ(header->header_size, 0x800u);
    EXPECT_EQ(header->stream_size, 0x010203u);
    EXPECT_EQ(header->start_time, 90000);
    EXPECT_EQ(header->end_time, (int64_t{1} << 40) + 2);
    ASSERT_EQ(header->streams.size(), 5u);
    EXPECT_EQ(header->streams[0].stream_id, 0xE0);
    EXPECT_EQ(header->streams[0].info0, 30);
    EXPECT_EQ(header->streams[0].info1, 17);
    EXPECT_EQ(header->streams[2].private_id, 1);
}

// For stream id 0xBD the private id decides: 0x0F, 0x1F and 0x20 give types 1, 2 and 3, and the
// low four bits give the channel, so 0x12 is type 2, channel 2. A video id such as 0xE3 carries
// its channel, 3, in the stream id itself.
TEST(PsmfStream, TypesAndChannels) {
    struct Case {
        uint8_t stream_id;
        uint8_t private_id;
        int type;
        int channel;
    } cases[] = {
        {0xBD, 0x0F, 1, 15}, {0xBD, 0x1F, 2, 15}, {0xBD, 0x20, 3, 0},
        {0xE3, 0x00, 0, 3},  {0xC0, 0x00, 3, 0},  {0xBD, 0x12, 2, 2},
    };
    for (const auto& c : cases) {
        const kelvane::movie::PsmfStream stream{c.stream_id, c.private_id, 0, 0};
        // The casts to int make a failure print the ids as numbers; a uint8_t would print as a
        // character.
        EXPECT_EQ(stream.type(), c.type) << int(c.stream_id) << "/" << int(c.private_id);
        EXPECT_EQ(stream.channel(), c.channel) << int(c.stream_id) << "/" << int(c.private_id);
    }
}

}  // namespace
