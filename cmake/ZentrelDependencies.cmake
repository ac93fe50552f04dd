# Third-party packages, all from Debian 12.

find_package(ITK 5.2 REQUIRED COMPONENTS
  ITKCommon ITKIOImageBase ITKIONRRD ITKImageGrid ITKImageFunction ITKTransform
  ITKImageIntensity ITKImageStatistics ITKStatistics ITKSmoothing ITKThresholding
  ITKImageCompose ITKRegistrationCommon ITKOptimizers ITKIOTransformBase
  ITKIOTransformInsightLegacy ITKMathematicalMorphology ITKBinaryMathematicalMorphology
  ITKConnectedComponents ITKLabelMap ITKMetaIO
  ITKSpatialObjects ITKRegionGrowing ITKTransformFactory
  ITKIONIFTI ITKIOPNG ITKIOTransformMatlab)
include(${ITK_USE_FILE})

find_package(ZLIB REQUIRED)

find_package(Qt5 5.15 REQUIRED COMPONENTS Core Xml)
if(ZENTREL_BUILD_DESKTOP)
  find_package(Qt5 5.15 REQUIRED COMPONENTS Widgets Test)
  # The desktop's views. Only src/gui and its tests link VTK.
  find_package(VTK 9.1 REQUIRED COMPONENTS
    CommonCore CommonDataModel CommonExecutionModel GUISupportQt RenderingOpenGL2
    RenderingCore InteractionStyle InteractionImage InteractionWidgets RenderingFreeType
    ImagingCore IOImage FiltersSources FiltersCore)
endif()

# Our own code is built with warnings on; the toolkit's headers are treated as
# system headers so that their warnings do not drown ours.
function(zentrel_target_defaults target)
  target_compile_options(${target} PRIVATE -Wall -Wextra)
  target_include_directories(${target} SYSTEM PRIVATE ${ITK_INCLUDE_DIRS})
endfunction()
