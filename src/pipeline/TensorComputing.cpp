#include "TensorComputing.h"

// Being written.
bool TensorComputing::DTIComputing()
{
  return true;
}

bool TensorComputing::narvofit()
{
  return true;
}

bool TensorComputing::narvomap()
{
  return true;
}
