#pragma once

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPointF>
#include <QString>
#include <QVTKOpenGLNativeWidget.h>

#include <vtkRenderWindow.h>

#include <algorithm>
#include <cmath>
#include <functional>

// Pictures of the VTK views for the desktop tests: grabs, saved as artefacts,
// and the few figures the tests judge them by.
namespace zentrel::guitest
{
// The view as it is on screen after a render of its window.
inline QImage grabView(QVTKOpenGLNativeWidget* view)
{
  view->renderWindow()->Render();
  return view->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
}

inline bool saveArtefact(const QImage& image, const QString& name)
{
  const QString folder = QStringLiteral(ZENTREL_ARTEFACT_DIR "/views");
  QDir().mkpath(folder);
  return image.save(folder + "/" + name + ".png");
}

inline int grey(QRgb pixel)
{
  return qGray(pixel);
}

// Pixels for which the predicate holds.
inline int countPixels(const QImage& image, const std::function<bool(QRgb)>& holds)
{
  int count = 0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
      count += holds(image.pixel(x, y)) ? 1 : 0;
  return count;
}

// Share of the pixels whose grey value differs between two grabs of a size.
inline double changedShare(const QImage& a, const QImage& b)
{
  if (a.size() != b.size() || a.isNull())
    return 1.0;
  int differing = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x)
      differing += std::abs(grey(a.pixel(x, y)) - grey(b.pixel(x, y))) > 8 ? 1 : 0;
  return double(differing) / (a.width() * a.height());
}

// How far a pixel is from grey: its largest channel less its smallest.
inline int colourSpread(QRgb p)
{
  return std::max({qRed(p), qGreen(p), qBlue(p)}) - std::min({qRed(p), qGreen(p), qBlue(p)});
}

// The pixels for which the predicate holds, and where they lie from the
// picture's centre (y down; (0, 0) without any).
struct Spot
{
  int pixels = 0;
  QPointF offset;
};

inline Spot spotOf(const QImage& grab, const std::function<bool(QRgb)>& holds)
{
  Spot spot;
  double x = 0.0;
  double y = 0.0;
  for (int row = 0; row < grab.height(); ++row)
    for (int column = 0; column < grab.width(); ++column)
      if (holds(grab.pixel(column, row)))
      {
        ++spot.pixels;
        x += column;
        y += row;
      }
  if (spot.pixels > 0)
    spot.offset = {x / spot.pixels - grab.width() / 2.0, y / spot.pixels - grab.height() / 2.0};
  return spot;
}

struct GreyFigures
{
  double mean = 0.0;
  double deviation = 0.0;
  int brightest = 0;
};

inline GreyFigures greyFigures(const QImage& image)
{
  GreyFigures figures;
  const double n = double(image.width()) * image.height();
  double sum = 0.0;
  double squares = 0.0;
  for (int y = 0; y < image.height(); ++y)
    for (int x = 0; x < image.width(); ++x)
    {
      const int g = grey(image.pixel(x, y));
      sum += g;
      squares += double(g) * g;
      figures.brightest = std::max(figures.brightest, g);
    }
  figures.mean = sum / n;
  figures.deviation = std::sqrt(std::max(0.0, squares / n - figures.mean * figures.mean));
  return figures;
}
} // namespace zentrel::guitest
