// Adapter modules 0 to 9 live in the module directories beside this file.
