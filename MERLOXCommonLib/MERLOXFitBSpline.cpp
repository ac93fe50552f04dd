/*
 * Holds the explicit instantiation matching the header's extern template, so other units link to
 * this code instead of generating it.
 */
#include "MERLOXFitBSpline.hxx"

template MERLOXFitBSplineTransformType::Pointer
DoBSpline<MERLOXFitBSplineImageType, itk::SpatialObject<3>, MERLOXFitBSplineTransformType>(
    MERLOXFitBSplineTransformType::Pointer, MERLOXFitBSplineImageType::Pointer,
    MERLOXFitBSplineImageType::Pointer,
    itk::ImageToImageMetric<MERLOXFitBSplineImageType, MERLOXFitBSplineImageType>::Pointer,
    const double, const float, const float, const bool, const bool);
