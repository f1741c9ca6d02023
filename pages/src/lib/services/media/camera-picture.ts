// Pictures of the camera in a 2D canvas, made from a copy of the frame's own pixels.
//
// The engine draws a video element into a canvas (as it does a VideoFrame or an ImageBitmap
// of one) by converting the frame through its image cache, which keeps every converted frame in
// discardable shared memory under a key of its own. No key is ever asked for again and nothing
// frees them before the system runs short of memory, so a picture every two seconds made the
// renderer grow by a frame's RGBA size (1.2 MB at 640x480) each time, for the whole exam.
//
// The rule: no camera picture is drawn from the video. `CameraPicture` copies the current frame's
// planes (VideoFrame.copyTo), converts them to RGBA here and puts them into the canvas; a picture
// of another size is drawn from a canvas of the frame's size, which the engine scales without the
// cache. Only a frame of a pixel format not read here, or of none that the engine exposes (a frame
// held on a graphics card), is still drawn from the video.

/** One plane of a copied frame: where it starts in the copy and its bytes per row. */
export interface PlaneLayout {
  offset: number;
  stride: number;
}

/** A frame's pixels as `VideoFrame.copyTo` gives them. */
export interface FramePlanes {
  /** The VideoFrame's pixel format: "I420", "I420A", "NV12", "RGBA", "RGBX", "BGRA" or "BGRX". */
  format: string;
  width: number;
  height: number;
  planes: PlaneLayout[];
  data: Uint8Array;
  /** YUV only: the full 0-255 range rather than the video range (luma 16-235, chroma 16-240). */
  fullRange?: boolean;
  /** YUV only: the colour matrix ("bt709", else BT.601). */
  matrix?: string | null;
}

export const COPIED_FORMATS = ['I420', 'I420A', 'NV12', 'RGBA', 'RGBX', 'BGRA', 'BGRX'] as const;

/** Whether `planesToRgba` reads frames of this format. */
export function isCopiedFormat(format: string | null | undefined): boolean {
  return (COPIED_FORMATS as readonly string[]).includes(format ?? '');
}

/**
 * Converts a copied frame into RGBA pixels (`out`: width × height × 4 bytes, as ImageData holds
 * them). YUV frames are converted with their range and matrix; chroma planes cover two by two
 * pixels. Throws on a format it does not read.
 */
export function planesToRgba(frame: FramePlanes, out: Uint8ClampedArray): void {
  const { format, width: w, height: h, planes, data } = frame;
  if (out.length < w * h * 4) throw new RangeError('the RGBA buffer is smaller than the frame');
  if (format === 'RGBA' || format === 'RGBX' || format === 'BGRA' || format === 'BGRX') {
    const { offset, stride } = planes[0];
    const bgr = format[0] === 'B';
    const opaque = format[3] === 'X';
    for (let y = 0; y < h; y++) {
      let s = offset + y * stride;
      let d = y * w * 4;
      for (let x = 0; x < w; x++, s += 4, d += 4) {
        out[d] = data[bgr ? s + 2 : s];
        out[d + 1] = data[s + 1];
        out[d + 2] = data[bgr ? s : s + 2];
        out[d + 3] = opaque ? 255 : data[s + 3];
      }
    }
    return;
  }
  if (format !== 'I420' && format !== 'I420A' && format !== 'NV12') {
    throw new TypeError(`frames of the format ${format} cannot be read`);
  }
  // Y'CbCr to R'G'B' with the matrix's luma weights, scaled from the frame's range.
  const [kr, kb] = frame.matrix === 'bt709' ? [0.2126, 0.0722] : [0.299, 0.114];
  const kg = 1 - kr - kb;
  const ys = frame.fullRange ? 1 : 255 / 219;
  const cs = frame.fullRange ? 1 : 255 / 224;
  const y0 = frame.fullRange ? 0 : 16;
  const rv = 2 * (1 - kr) * cs;
  const gu = ((2 * kb * (1 - kb)) / kg) * cs;
  const gv = ((2 * kr * (1 - kr)) / kg) * cs;
  const bu = 2 * (1 - kb) * cs;
  const luma = planes[0];
  const nv12 = format === 'NV12';
  const u = planes[1];
  const v = nv12 ? planes[1] : planes[2];
  const alpha = format === 'I420A' ? planes[3] : null;
  for (let y = 0; y < h; y++) {
    const yRow = luma.offset + y * luma.stride;
    const uRow = u.offset + (y >> 1) * u.stride;
    const vRow = v.offset + (y >> 1) * v.stride;
    const aRow = alpha ? alpha.offset + y * alpha.stride : 0;
    let d = y * w * 4;
    for (let x = 0; x < w; x++, d += 4) {
      const l = (data[yRow + x] - y0) * ys;
      const cb = (nv12 ? data[uRow + (x >> 1) * 2] : data[uRow + (x >> 1)]) - 128;
      const cr = (nv12 ? data[vRow + (x >> 1) * 2 + 1] : data[vRow + (x >> 1)]) - 128;
      // The clamped array rounds and clamps each value.
      out[d] = l + rv * cr;
      out[d + 1] = l - gu * cb - gv * cr;
      out[d + 2] = l + bu * cb;
      out[d + 3] = alpha ? data[aRow + x] : 255;
    }
  }
}

type Canvas2D = CanvasRenderingContext2D;

/**
 * Draws the camera's current frame into canvases. Keeps the copy's buffers, its pixels and the
 * canvas of the frame's size from one picture to the next; `release` drops them.
 */
export class CameraPicture {
  private bytes: Uint8Array | null = null;
  private image: ImageData | null = null;
  private frameCanvas: HTMLCanvasElement | null = null;
  private frameContext: Canvas2D | null = null;

  constructor(private readonly doc: Document = document) {}

  /**
   * Draws the current frame of `video` into `target` over width × height. False when the
   * video holds no frame that can be taken yet.
   */
  async draw(video: HTMLVideoElement, target: Canvas2D, width: number, height: number): Promise<boolean> {
    const Frame = (globalThis as { VideoFrame?: typeof VideoFrame }).VideoFrame;
    if (!Frame) {
      target.drawImage(video, 0, 0, width, height);
      return true;
    }
    let frame: VideoFrame;
    try {
      frame = new Frame(video);
    } catch {
      // No frame yet (or a video the engine cannot take one from).
      return false;
    }
    let image: ImageData;
    try {
      if (!isCopiedFormat(frame.format)) {
        target.drawImage(video, 0, 0, width, height);
        return true;
      }
      const rect = frame.visibleRect;
      const w = rect?.width ?? frame.codedWidth;
      const h = rect?.height ?? frame.codedHeight;
      const size = frame.allocationSize();
      if (!this.bytes || this.bytes.length < size) this.bytes = new Uint8Array(size);
      const layout = await frame.copyTo(this.bytes);
      if (!this.image || this.image.width !== w || this.image.height !== h) this.image = new ImageData(w, h);
      image = this.image;
      planesToRgba(
        {
          format: frame.format!,
          width: w,
          height: h,
          planes: layout,
          data: this.bytes,
          fullRange: frame.colorSpace?.fullRange ?? false,
          matrix: frame.colorSpace?.matrix ?? null
        },
        image.data
      );
    } finally {
      frame.close();
    }
    if (image.width === width && image.height === height) {
      target.putImageData(image, 0, 0);
      return true;
    }
    const frameContext = this.frameOfSize(image.width, image.height);
    if (!frameContext) return false;
    frameContext.putImageData(image, 0, 0);
    target.drawImage(frameContext.canvas, 0, 0, width, height);
    return true;
  }

  release(): void {
    this.bytes = null;
    this.image = null;
    this.frameCanvas = null;
    this.frameContext = null;
  }

  private frameOfSize(width: number, height: number): Canvas2D | null {
    if (!this.frameCanvas) {
      this.frameCanvas = this.doc.createElement('canvas');
      this.frameContext = this.frameCanvas.getContext('2d');
    }
    if (this.frameCanvas.width !== width) this.frameCanvas.width = width;
    if (this.frameCanvas.height !== height) this.frameCanvas.height = height;
    return this.frameContext;
  }
}
