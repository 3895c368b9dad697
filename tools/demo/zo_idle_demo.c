/* zo_idle_demo: renders an avatar's idle loop through the engine library's
 * exported functions (zo/zo.h only) and encodes it with FFmpeg into an MP4.
 *
 *   zo_idle_demo <bundle or container> <out.mp4> [model key] [loops]
 *
 * Prints progress and the measured frames per second: the engine's (render,
 * paste and RGBA of each frame) and the whole run's (with encoding). */
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "zo/zo.h"
#include <libavutil/log.h>

static double now_s(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

/* Always returns 1 so callers can return it as the exit status; the library's error text is added
   only for negative codes, so passing 0 prints just the label. */
static int fail(const char* what, int err) {
    char text[256] = "";
    if (err < 0) av_strerror(err, text, sizeof text);
    fprintf(stderr, "zo_idle_demo: %s%s%s\n", what, err < 0 ? ": " : "", text);
    return 1;
}

/* Sends one frame (or NULL to flush) and writes every packet that comes out. */
static int encode(AVCodecContext* enc, AVFormatContext* fmt, AVStream* st, AVFrame* frame, AVPacket* pkt) {
    /* One send can yield zero or several packets; EAGAIN (needs more input) and EOF (flush
       finished) both end the drain as success. */
    int r = avcodec_send_frame(enc, frame);
    if (r < 0) return r;
    for (;;) {
        r = avcodec_receive_packet(enc, pkt);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
        if (r < 0) return r;
        /* avformat_write_header may change the stream's time base, so packets are rescaled from
           the encoder's 1/25 even though it was copied at setup. */
        av_packet_rescale_ts(pkt, enc->time_base, st->time_base);
        pkt->stream_index = st->index;
        r = av_interleaved_write_frame(fmt, pkt);
        if (r < 0) return r;
    }
}

int main(int argc, char** argv) {
    if (argc < 3 || argc > 5) {
        fprintf(stderr, "usage: zo_idle_demo <bundle or container> <out.mp4> [model key] [loops]\n");
        return 2;
    }
    av_log_set_level(AV_LOG_WARNING);
    const char* key = argc > 3 ? argv[3] : "render";
    /* A non-numeric or non-positive loop count becomes 0 through atoi and is treated as 1 below. */
    const int loops = argc > 4 ? atoi(argv[4]) : 1;
    zo_engine* e = zo_create(argv[1], key, 0, NULL);
    if (!e) {
        fprintf(stderr, "zo_idle_demo: %s\n", zo_last_error());
        return 1;
    }
    /* With 100 drive frames and loops 3, total is 300 and k % n replays frames 0 to 99 three
       times; the printed count divides back by n, guarding n of 0. */
    const int w = zo_width(e), h = zo_height(e), n = zo_drive_frames(e), total = n * (loops > 0 ? loops : 1);
    printf("avatar %dx%d, face crop %d, %d source frames, idle loop of %d frames x %d\n", w, h, zo_crop(e), zo_nt(e),
           n, total / (n ? n : 1));

    AVFormatContext* fmt = NULL;
    int r = avformat_alloc_output_context2(&fmt, NULL, NULL, argv[2]);
    if (r < 0) return fail("output", r);
    /* libx264 is preferred; when the FFmpeg build lacks it, the built-in MPEG-4 encoder is used. */
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) codec = avcodec_find_encoder(AV_CODEC_ID_MPEG4);
    AVStream* st = avformat_new_stream(fmt, NULL);
    AVCodecContext* enc = avcodec_alloc_context3(codec);
    if (!st || !enc) return fail("out of memory", 0);
    enc->width = w;
    enc->height = h;
    enc->pix_fmt = AV_PIX_FMT_YUV420P;
    enc->time_base = (AVRational){1, 25};
    enc->framerate = (AVRational){25, 1};
    /* A fixed 25 fps with a keyframe every 25 frames, one per second of video. */
    enc->gop_size = 25;
    /* Containers such as MP4 want the codec extradata in their header rather than in the stream. */
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (strcmp(codec->name, "libx264") == 0) {
        av_opt_set(enc->priv_data, "preset", "veryfast", 0);
        av_opt_set(enc->priv_data, "crf", "18", 0);
    } else {
        enc->bit_rate = 4000000;
    }
    if ((r = avcodec_open2(enc, codec, NULL)) < 0) return fail("encoder", r);
    if ((r = avcodec_parameters_from_context(st->codecpar, enc)) < 0) return fail("stream", r);
    st->time_base = enc->time_base;
    if ((r = avio_open(&fmt->pb, argv[2], AVIO_FLAG_WRITE)) < 0) return fail(argv[2], r);
    if ((r = avformat_write_header(fmt, NULL)) < 0) return fail("header", r);

    /* Only the pixel format changes (RGBA to YUV420P); width and height stay the same. */
    struct SwsContext* sws =
        sws_getContext(w, h, AV_PIX_FMT_RGBA, w, h, AV_PIX_FMT_YUV420P, SWS_BICUBIC, NULL, NULL, NULL);
    AVFrame* frame = av_frame_alloc();
    AVPacket* pkt = av_packet_alloc();
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = w;
    frame->height = h;
    if (!sws || !frame || !pkt || av_frame_get_buffer(frame, 0) < 0) return fail("frame buffers", 0);
    /* Four bytes per pixel: a 512x512 avatar needs 1,048,576 bytes per frame. */
    const size_t bytes = (size_t)w * (size_t)h * 4;
    uint8_t* rgba = malloc(bytes);

    const double t0 = now_s();
    /* engine sums only the render call time, so its fps leaves out conversion and encoding; all,
       measured at the end, includes them. */
    double engine = 0;
    for (int k = 0; k < total; ++k) {
        const double a = now_s();
        if (!zo_render_drive_rgba(e, k % n, rgba, bytes)) {
            fprintf(stderr, "zo_idle_demo: frame %d: %s\n", k, zo_last_error());
            return 1;
        }
        engine += now_s() - a;
        /* The encoder may still hold the previous frame's buffers, so this gives the frame its own
           buffers before they are overwritten. */
        if ((r = av_frame_make_writable(frame)) < 0) return fail("frame", r);
        const uint8_t* src[1] = {rgba};
        const int stride[1] = {w * 4};
        sws_scale(sws, src, stride, 0, h, frame->data, frame->linesize);
        /* pts counts frames in the 1/25 time base, so frame k is shown at k/25 seconds. */
        frame->pts = k;
        if ((r = encode(enc, fmt, st, frame, pkt)) < 0) return fail("encode", r);
        /* Progress every 25 frames and on the last one; the 1e-9 keeps the division finite before
           any render time has accumulated. */
        if ((k + 1) % 25 == 0 || k + 1 == total)
            printf("  frame %d/%d  engine %.1f fps\n", k + 1, total, (k + 1) / (engine > 0 ? engine : 1e-9));
        fflush(stdout);
    }
    /* A NULL frame flushes the packets the encoder still holds, which must be written before the
       trailer. */
    if ((r = encode(enc, fmt, st, NULL, pkt)) < 0) return fail("flush", r);
    av_write_trailer(fmt);
    const double all = now_s() - t0;
    printf("wrote %s: %d frames (%.1f s at 25 fps); engine %.1f fps (%.2f ms/frame), with encoding %.1f fps\n",
           argv[2], total, total / 25.0, total / engine, 1000.0 * engine / total, total / all);

    free(rgba);
    av_packet_free(&pkt);
    av_frame_free(&frame);
    sws_freeContext(sws);
    avcodec_free_context(&enc);
    avio_closep(&fmt->pb);
    avformat_free_context(fmt);
    zo_destroy(e);
    return 0;
}
