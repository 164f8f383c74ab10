// Stands in for modules the tests load but never use.
export {};
