"""A framed scatter-plot canvas for the benchmarks' PNG figures (PIL only)."""

from __future__ import annotations

from PIL import Image, ImageDraw, ImageFont


def canvas(size: tuple[int, int], margins: tuple[int, int, int, int], x_range: tuple[float, float],
           y_range: tuple[float, float], x_label: str, y_label: str, ticks: int = 6, x_format: str = "{:.1f}",
           y_format: str = "{:.1f}", grid: bool = False):
    """A white image with the plot area framed, `ticks` labelled ticks on each axis (with light grid lines when
    `grid`) and the axis titles. Returns (image, draw, font, to_px); `to_px` maps data to pixels and draws values
    above the y range at the top edge. `margins` are (left, right, top, bottom) pixels."""
    width, height = size
    left, right, top, bottom = margins
    (x0, x1), (y0, y1) = x_range, y_range

    def to_px(x: float, y: float) -> tuple[float, float]:
        y = min(y, y1)
        return (left + (x - x0) / (x1 - x0) * (width - left - right),
                height - bottom - (y - y0) / (y1 - y0) * (height - top - bottom))

    image = Image.new("RGB", size, "white")
    draw = ImageDraw.Draw(image)
    font = ImageFont.load_default()
    draw.rectangle([left, top, width - right, height - bottom], outline="black")
    for i in range(ticks):
        xv, yv = x0 + (x1 - x0) * i / (ticks - 1), y0 + (y1 - y0) * i / (ticks - 1)
        px, _ = to_px(xv, y0)
        _, py = to_px(x0, yv)
        draw.line([px, height - bottom, px, height - bottom + 5], fill="black")
        draw.text((px - 14, height - bottom + 8), x_format.format(xv), fill="black", font=font)
        draw.line([left - 5, py, left, py], fill="black")
        if grid:
            draw.line([left, py, width - right, py], fill=(235, 235, 235))
        draw.text((left - 44, py - 6), y_format.format(yv), fill="black", font=font)
    draw.text(((width - right + left) / 2 - 3 * len(x_label), height - 25), x_label, fill="black", font=font)
    draw.text((10, 10), y_label, fill="black", font=font)
    return image, draw, font, to_px

