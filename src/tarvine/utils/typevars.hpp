// quillon.tarvine.utils.typevars: shared type variables (T, and T2 for weak
// references).
#pragma once

