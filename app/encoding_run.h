#pragma once

// Encodes every PNG on standard input as one frame and finishes the file. Returns the exit
// status, 0; every problem ends the process through fail().
int encodingRun();
