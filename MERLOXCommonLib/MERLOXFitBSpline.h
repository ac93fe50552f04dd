#pragma once

// The B-spline stage of the multi-modal registration driver: fits all
// coefficients of a prepared B-spline transform at once with the bounded
// L-BFGS-B optimizer against the chain's metric.

#include <itkBSplineDeformableTransform.h>
#include <itkImage.h>
#include <itkImageToImageMetric.h>
#include <itkSpatialObject.h>

// Returns the fitted transform, a new object that shares the initialising
// transform's bulk transform and starts from its grid and coefficients; null
// when the toolkit reports an error during the optimisation. A coefficient
// bound below 1e-12 in magnitude leaves the coefficients unbounded. The mask
// type plays no part.
template <typename TImage, typename TMask, typename TBSplineTransform>
typename TBSplineTransform::Pointer
DoBSpline(typename TBSplineTransform::Pointer InitializerBsplineTransform,
          typename TImage::Pointer m_FixedVolume, typename TImage::Pointer m_MovingVolume,
          typename itk::ImageToImageMetric<TImage, TImage>::Pointer CostMetricObject,
          const double m_MaxBSplineDisplacement, const float m_CostFunctionConvergenceFactor,
          const float m_ProjectedGradientTolerance, const bool m_DisplayDeformedImage,
          const bool m_PromptUserAfterDisplay);

// The driver's one instance, compiled in MERLOXFitBSpline.cpp.
using MERLOXFitBSplineImageType = itk::Image<float, 3>;
using MERLOXFitBSplineTransformType = itk::BSplineDeformableTransform<double, 3, 3>;
extern template MERLOXFitBSplineTransformType::Pointer
DoBSpline<MERLOXFitBSplineImageType, itk::SpatialObject<3>, MERLOXFitBSplineTransformType>(
    MERLOXFitBSplineTransformType::Pointer, MERLOXFitBSplineImageType::Pointer,
    MERLOXFitBSplineImageType::Pointer,
    itk::ImageToImageMetric<MERLOXFitBSplineImageType, MERLOXFitBSplineImageType>::Pointer,
    const double, const float, const float, const bool, const bool);
