// Reads each <name>.arrow of the folder given with the Arrow project's JavaScript reader and
// checks it against <name>.json (written beside it by the fixture program): frame name and
// refId, field names, types, nullability, "tstype" and the field config under "config" (JSON, as
// Grafana reads it; absent when the field has none), record batch count, every value and every
// null with the null count. Texts in the description are hex-encoded UTF-8, 64-bit numbers
// decimal strings (a float64 by its bit pattern), nulls null.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import test from 'node:test';

import {
  DataType,
  Precision,
  RecordBatchFileReader,
  RecordBatchStreamReader,
  TimeUnit,
  Type,
  tableFromIPC,
} from 'apache-arrow';

const folder = process.argv[2];
if (!folder) {
  console.error('usage: node check.mjs <folder of .arrow and .json files>');
  process.exit(2);
}

const text = (hex) => Buffer.from(hex, 'hex').toString('utf8');
const hexOf = (value) => Buffer.from(value, 'utf8').toString('hex');

function checkType(field, type) {
  const t = field.type;
  switch (type) {
    case 'time':
      assert.ok(DataType.isTimestamp(t), `${field.name}: ${t} is not a Timestamp`);
      assert.equal(t.unit, TimeUnit.NANOSECOND, `${field.name}: unit`);
      assert.ok(t.timezone === null || t.timezone === undefined, `${field.name}: has a timezone`);
      break;
    case 'int64':
      assert.ok(DataType.isInt(t), `${field.name}: ${t} is not an Int`);
      assert.equal(t.bitWidth, 64, `${field.name}: bit width`);
      assert.equal(t.isSigned, true, `${field.name}: signedness`);
      break;
    case 'float64':
      assert.ok(DataType.isFloat(t), `${field.name}: ${t} is not a FloatingPoint`);
      assert.equal(t.precision, Precision.DOUBLE, `${field.name}: precision`);
      break;
    case 'string':
      assert.equal(t.typeId, Type.Utf8, `${field.name}: ${t} is not Utf8 with 32-bit offsets`);
      break;
    case 'bool':
      assert.ok(DataType.isBool(t), `${field.name}: ${t} is not a Bool`);
      break;
    default:
      assert.fail(`unknown type ${type} in the description`);
  }
}

// The column's values as the description writes them, nulls as null.
function valuesOf(column, type) {
  const out = [];
  for (const chunk of column.data) {
    for (let row = 0; row < chunk.length; row++) {
      if (!chunk.getValid(row)) {
        out.push(null);
        continue;
      }
      const at = chunk.offset + row;
      const index = out.length; // the row in the whole column
      switch (type) {
        case 'string':
          out.push(hexOf(column.get(index)));
          break;
        case 'bool':
          out.push(column.get(index));
          break;
        case 'float64': {
          // The bit pattern, so that NaN, -0 and subnormals compare exactly.
          const bits = new BigUint64Array(chunk.values.buffer, chunk.values.byteOffset + at * 8, 1);
          out.push(bits[0].toString());
          break;
        }
        default:
          // Fixed-width 64-bit values straight from the buffer: no conversion to milliseconds.
          out.push(BigInt.asIntN(64, BigInt(chunk.values[at])).toString());
      }
    }
  }
  return out;
}

function checkSchema(schema, expected) {
  assert.equal(schema.metadata.get('name'), text(expected.name), 'schema metadata "name"');
  assert.equal(schema.metadata.get('refId'), text(expected.refId), 'schema metadata "refId"');
  assert.deepEqual(
    schema.fields.map((f) => f.name),
    expected.fields.map((f) => text(f.name)),
    'field names',
  );
  schema.fields.forEach((field, i) => {
    const wantedField = expected.fields[i];
    checkType(field, wantedField.type);
    assert.equal(field.nullable, wantedField.nullable, `${field.name}: nullable`);
    assert.equal(field.metadata.get('tstype'), wantedField.tstype, `${field.name}: tstype`);
    const config = field.metadata.get('config');
    if (wantedField.config === null) {
      assert.equal(config, undefined, `${field.name}: config where none was set`);
    } else {
      const wanted = Object.fromEntries(
        Object.entries(wantedField.config).map(([key, value]) => [key, key === 'unit' ? text(value) : value]),
      );
      assert.deepEqual(JSON.parse(config), wanted, `${field.name}: config`);
    }
  });
}

const names = readdirSync(folder)
  .filter((f) => f.endsWith('.arrow'))
  .map((f) => f.slice(0, -'.arrow'.length))
  .sort();

test('the fixture program wrote frames to check', () => {
  assert.ok(names.length >= 14, `only ${names.length} files in ${folder}`);
});

for (const name of names) {
  const bytes = readFileSync(join(folder, `${name}.arrow`));
  const expected = JSON.parse(readFileSync(join(folder, `${name}.json`), 'utf8'));
  const rows = expected.fields.length ? expected.fields[0].values.length : 0;

  test(`${name}: read as a table`, () => {
    const table = tableFromIPC(bytes);
    checkSchema(table.schema, expected);
    assert.equal(table.numRows, rows, 'rows');
    expected.fields.forEach((field, i) => {
      const column = table.getChildAt(i);
      assert.deepEqual(valuesOf(column, field.type), field.values, `${text(field.name)}: values`);
      const nulls = field.values.filter((value) => value === null).length;
      assert.equal(column.nullCount, nulls, `${text(field.name)}: null count`);
    });
  });

  test(`${name}: footer schema and blocks`, () => {
    const reader = RecordBatchFileReader.from(bytes);
    reader.open();
    assert.ok(reader.isFile(), 'read as an IPC file');
    checkSchema(reader.schema, expected);
    assert.equal(reader.numRecordBatches, expected.batches, 'record batches in the footer');
    for (let i = 0; i < reader.numRecordBatches; i++) {
      assert.equal(reader.readRecordBatch(i).numRows, rows, `rows of batch ${i}`);
    }
  });

  test(`${name}: the stream inside the file`, () => {
    // After the 8-byte file prefix comes a complete stream: the leading schema message, the
    // batches and the end-of-stream marker. It must agree with the footer.
    const reader = RecordBatchStreamReader.from(bytes.subarray(8));
    reader.open();
    assert.ok(reader.isStream(), 'read as an IPC stream');
    checkSchema(reader.schema, expected);
    // The reader yields one empty placeholder batch for a stream without any, so count rows.
    const batches = [...reader].filter((batch) => batch.numRows > 0);
    assert.equal(batches.length, expected.batches, 'record batches in the stream');
    assert.equal(
      batches.reduce((sum, batch) => sum + batch.numRows, 0),
      rows,
      'rows in the stream',
    );
  });
}
