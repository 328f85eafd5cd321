/*
 * Renders two SVG documents as text. DrawSvg shows a probing job in two side-by-side panels, a top
 * view (X, Y) and a side view (X, Z): ViewBounds finds what each view must show, one scale fits
 * both, Panel maps world millimetres to pixels around each view's centre, and DrawPanel writes the
 * boxes, the nominal and fitted spheres, the scan path and the points with their approach arrows;
 * a legend and a scale bar follow. DrawErrorChart lays out its panels in rows of four, each
 * plotting error against length with its own scales and its ±MPE lines, with TickStep choosing
 * round grid steps.
 */
#include "suite/cell/svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "suite/cell/format.h"

namespace korvo::cell {

namespace {

// Page layout in SVG user units: two 520 × 420 panels with 40 between them give a page 2·520 +
// 2·40 = 1120 wide and 60 + 420 + 70 = 550 high; the first panel starts at 20, the second at 20 +
// 520 + 40 = 580.
constexpr double kPanelWidth = 520, kPanelHeight = 420;
constexpr double kGap = 40, kTop = 60, kBottom = 70;
constexpr double kArrowPixels = 28;  // drawn length of an approach direction
// Arrowhead markers: id and colour.
constexpr const char *kArrowSphere[2] = {"arrow-sphere", "#c0262d"};
constexpr const char *kArrowPlane[2] = {"arrow-plane", "#1e8c3a"};
// Index 0 is the marker's id, referenced as url(#id), and index 1 its fill; the legend's approach
// line names this one's id `arrow` directly.
constexpr const char *kArrowLegend[2] = {"arrow", "#444"};

// One view: which world coordinates go right and up, and where the panel sits.
struct View {
    // Pointers to members of Vec, so w.*right and w.*up pick a point's two coordinates for this
    // view; both views use &Vec::x for right.
    double Vec::*right;
    double Vec::*up;
    double left_px;
    const char *caption;
};

// Starts at ±infinity so the first Add sets both ends of each range; ViewBounds always adds the
// sphere's corners, so the bounds it returns are finite.
struct Bounds {
    double lo_x = INFINITY, hi_x = -INFINITY, lo_y = INFINITY, hi_y = -INFINITY;
    void Add(double x, double y) {
        lo_x = std::min(lo_x, x);
        hi_x = std::max(hi_x, x);
        lo_y = std::min(lo_y, y);
        hi_y = std::max(hi_y, y);
    }
};

// Escapes only <, > and &, enough for element text, which is where every escaped string goes: the
// title, captions, limit names and series labels.
std::string Escape(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else if (c == '&')
            out += "&amp;";
        else
            out += c;
    }
    return out;
}

// The region the views show: the measured features, the points and the scan, with a margin.
Bounds ViewBounds(const Picture &p, const View &v) {
    Bounds b;
    auto add = [&](const Vec &w) { b.Add(w.*v.right, w.*v.up); };
    // The sphere enters as the corners of its enclosing cube, so its whole outline fits in either
    // view, even with no points at all.
    const double r = p.sphere_radius;
    add(p.sphere_centre - Vec{r, r, r});
    add(p.sphere_centre + Vec{r, r, r});
    for (const auto &pt : p.points)
        add(pt.contact);
    for (const Vec &s : p.scan)
        add(s);
    if (!p.boxes.empty()) {  // the last box is the measured block
        add(p.boxes.back().min);
        add(p.boxes.back().max);
    }
    return b;
}

// Maps world millimetres to one view's pixels: the centre of the bounds goes to the panel's
// centre, and up is negated because SVG's y grows downward. Example: scale 2, left_px 20, centre x
// 100: a right coordinate of 110 lands at 20 + 260 + (110 − 100)·2 = 300.
class Panel {
  public:
    Panel(const View &v, const Bounds &b, double scale) : v_(v), scale_(scale) {
        cx_ = (b.lo_x + b.hi_x) / 2;
        cy_ = (b.lo_y + b.hi_y) / 2;
    }
    double X(const Vec &w) const { return v_.left_px + kPanelWidth / 2 + (w.*v_.right - cx_) * scale_; }
    double Y(const Vec &w) const { return kTop + kPanelHeight / 2 - (w.*v_.up - cy_) * scale_; }
    double Len(double mm) const { return mm * scale_; }
    double Right(const Vec &w) const { return w.*v_.right; }
    double Up(const Vec &w) const { return w.*v_.up; }

  private:
    View v_;
    double scale_, cx_, cy_;
};

// The group is clipped by the clipPath panel<index> that DrawSvg defines, so boxes or points
// beyond the bounds do not spill into the other panel.
void DrawPanel(const Picture &p, const View &v, const Panel &pan, int index, std::string *svg) {
    std::string &s = *svg;
    s += Format("<g clip-path=\"url(#panel%d)\">\n", index);
    for (const Box &b : p.boxes) {
        // The corners are sorted again after mapping, since the flipped Y puts a box's max above
        // its min and a rect with negative height would not draw.
        const double x0 = std::min(pan.X(b.min), pan.X(b.max)), x1 = std::max(pan.X(b.min), pan.X(b.max));
        const double y0 = std::min(pan.Y(b.min), pan.Y(b.max)), y1 = std::max(pan.Y(b.min), pan.Y(b.max));
        s += Format(
            "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"#eef0f3\" "
            "stroke=\"#8a94a3\"/>\n",
            x0, y0, x1 - x0, y1 - y0);
    }
    // The nominal sphere shows in both views as a dashed circle of its radius; the fitted one is
    // added only when p.fitted.
    s += Format(
        "<circle cx=\"%.2f\" cy=\"%.2f\" r=\"%.2f\" fill=\"#f6f7f9\" stroke=\"#8a94a3\" "
        "stroke-dasharray=\"5,4\"/>\n",
        pan.X(p.sphere_centre), pan.Y(p.sphere_centre), pan.Len(p.sphere_radius));
    if (p.fitted) {
        s += Format(
            "<circle cx=\"%.2f\" cy=\"%.2f\" r=\"%.2f\" fill=\"none\" stroke=\"#1f5fbf\" "
            "stroke-width=\"1.5\"/>\n",
            pan.X(p.fit.centre), pan.Y(p.fit.centre), pan.Len(p.fit.radius));
        // A 12-pixel cross marks the fitted centre: each stroke moves 6 back, then 12 forward.
        s += Format("<path d=\"M%.2f %.2f h-6 h12 M%.2f %.2f v-6 v12\" stroke=\"#1f5fbf\"/>\n",
                    pan.X(p.fit.centre), pan.Y(p.fit.centre), pan.X(p.fit.centre), pan.Y(p.fit.centre));
    }
    if (!p.scan.empty()) {
        s += "<polyline fill=\"none\" stroke=\"#e07b00\" stroke-width=\"2\" points=\"";
        for (const Vec &w : p.scan)
            s += Format("%.2f,%.2f ", pan.X(w), pan.Y(w));
        s += "\"/>\n";
    }
    for (const auto &pt : p.points) {
        const char *const *marker = pt.feature == Feature::kSphere ? kArrowSphere : kArrowPlane;
        const char *colour = marker[1];
        // The arrow ends at the contact and points along the approach, as projected into this view.
        const double dx = pan.Right(pt.approach), dy = -pan.Up(pt.approach);
        // dx and dy are the approach's components in this view, in world units, with dy already
        // negated for SVG's y.
        const double len = std::hypot(dx, dy);
        // An approach almost along the view's depth axis projects to under 0.05 and gets no arrow,
        // only its dot.
        if (len > 0.05) {
            // k scales the projected direction to 28·min(1, len) pixels, so a foreshortened
            // approach draws shorter. Example: approach (0.6, 0, 0.8) in the top view gives len
            // 0.6 and an arrow of 16.8 px; in the side view dx 0.6, dy −0.8, len 1, an arrow of 28
            // px.
            const double k = kArrowPixels * std::min(1.0, len) / len;
            // The line starts k·(dx, dy) back from the contact and ends on it, where the arrowhead
            // sits.
            s += Format(
                "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"%s\" "
                "marker-end=\"url(#%s)\"/>\n",
                pan.X(pt.contact) - dx * k, pan.Y(pt.contact) - dy * k, pan.X(pt.contact), pan.Y(pt.contact),
                colour, marker[0]);
        }
        // The dot comes after its arrow, so it is drawn over the arrow's end.
        s += Format("<circle cx=\"%.2f\" cy=\"%.2f\" r=\"3\" fill=\"%s\"/>\n", pan.X(pt.contact),
                    pan.Y(pt.contact), colour);
    }
    s += "</g>\n";
    // The frame and caption follow the clipped group: the caption sits 8 units above the panel's
    // top, outside its clip.
    s += Format(
        "<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"none\" stroke=\"#444\"/>\n"
        "<text x=\"%.2f\" y=\"%.2f\" font-size=\"14\">%s</text>\n",
        v.left_px, kTop, kPanelWidth, kPanelHeight, v.left_px, kTop - 8, v.caption);
}

}  // namespace

std::string DrawSvg(const Picture &p) {
    const View views[2] = {{&Vec::x, &Vec::y, kGap / 2, "Top view (X right, Y up)"},
                           {&Vec::x, &Vec::z, kGap / 2 + kPanelWidth + kGap, "Side view (X right, Z up)"}};
    Bounds b[2] = {ViewBounds(p, views[0]), ViewBounds(p, views[1])};
    // One scale for both views, so that lengths compare across them.
    double scale = INFINITY;
    for (const Bounds &v : b) {
        // Each range is at least 1 mm, so a flat view cannot divide by zero, and is widened 15 %
        // for a margin; the smallest pixels-per-mm wins. Example: a top view of 200 × 100 mm and a
        // side view of 200 × 50 mm give 520/230 ≈ 2.26, 420/115 ≈ 3.65 and 420/57.5 ≈ 7.3, so
        // scale ≈ 2.26.
        const double w = std::max(v.hi_x - v.lo_x, 1.0) * 1.15, h = std::max(v.hi_y - v.lo_y, 1.0) * 1.15;
        scale = std::min({scale, kPanelWidth / w, kPanelHeight / h});
    }
    const double width = 2 * kPanelWidth + 2 * kGap, height = kTop + kPanelHeight + kBottom;

    std::string s = Format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
        "font-family=\"sans-serif\">\n"
        "<defs>\n",
        width, height, width, height);
    // One arrowhead per colour: not every viewer fills a marker with its line's colour.
    for (const char *const *m : {kArrowSphere, kArrowPlane, kArrowLegend}) {
        s += Format(
            "<marker id=\"%s\" viewBox=\"0 0 10 10\" refX=\"10\" refY=\"5\" markerWidth=\"7\" "
            "markerHeight=\"7\" orient=\"auto\"><path d=\"M0 0 L10 5 L0 10 z\" fill=\"%s\"/></marker>\n",
            m[0], m[1]);
    }
    for (int i = 0; i < 2; ++i) {
        s += Format(
            "<clipPath id=\"panel%d\"><rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" "
            "height=\"%.2f\"/></clipPath>\n",
            i, views[i].left_px, kTop, kPanelWidth, kPanelHeight);
    }
    // Appended without Format, so 100% needs no doubled percent sign here, unlike in
    // DrawErrorChart.
    s += "</defs>\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    s += Format("<text x=\"%.2f\" y=\"28\" font-size=\"18\">%s</text>\n", kGap / 2, Escape(p.title).c_str());
    for (int i = 0; i < 2; ++i)
        DrawPanel(p, views[i], Panel(views[i], b[i], scale), i, &s);

    // Legend and scale bar.
    const double ly = kTop + kPanelHeight + 30;
    // Fixed positions along one line below the panels: entries start at x 30, 150, 260, 380, 520
    // and 630, each drawn in the style it names.
    s += Format(
        "<g font-size=\"13\">\n"
        "<circle cx=\"%.2f\" cy=\"%.2f\" r=\"4\" fill=\"#c0262d\"/><text x=\"%.2f\" y=\"%.2f\">sphere "
        "point</text>\n"
        "<circle cx=\"%.2f\" cy=\"%.2f\" r=\"4\" fill=\"#1e8c3a\"/><text x=\"%.2f\" y=\"%.2f\">plane "
        "point</text>\n"
        "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"#444\" marker-end=\"url(#arrow)\"/>"
        "<text x=\"%.2f\" y=\"%.2f\">approach</text>\n"
        "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"#1f5fbf\" stroke-width=\"1.5\"/>"
        "<text x=\"%.2f\" y=\"%.2f\">fitted sphere</text>\n"
        "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"#8a94a3\" stroke-dasharray=\"5,4\"/>"
        "<text x=\"%.2f\" y=\"%.2f\">nominal</text>\n"
        "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"#e07b00\" stroke-width=\"2\"/>"
        "<text x=\"%.2f\" y=\"%.2f\">scan path</text>\n"
        "</g>\n",
        // Line entries: a 30-unit stroke from x, its label 6 units after the stroke.
        30.0, ly, 40.0, ly + 4, 150.0, ly, 160.0, ly + 4,  //
        260.0, ly, 260.0 + 30, ly, 260.0 + 36, ly + 4,     //
        380.0, ly, 380.0 + 30, ly, 380.0 + 36, ly + 4,     //
        520.0, ly, 520.0 + 30, ly, 520.0 + 36, ly + 4,     //
        630.0, ly, 630.0 + 30, ly, 630.0 + 36, ly + 4);
    // The scale bar is the largest power of ten of millimetres that draws no longer than 150
    // units. Example: scale 2.26 gives 150/2.26 ≈ 66.4 mm, log10 ≈ 1.82, floored to 1: a 10 mm bar
    // 22.6 units long, starting 200 units from the right edge.
    const double bar_mm = std::pow(10.0, std::floor(std::log10(150.0 / scale)));
    s += Format(
        "<line x1=\"%.2f\" y1=\"%.2f\" x2=\"%.2f\" y2=\"%.2f\" stroke=\"#444\" stroke-width=\"2\"/>"
        "<text x=\"%.2f\" y=\"%.2f\" font-size=\"13\">%g mm</text>\n",
        width - 200, ly, width - 200 + bar_mm * scale, ly, width - 200 + bar_mm * scale + 8, ly + 4, bar_mm);
    s += "</svg>\n";
    return s;
}

namespace {

// The error chart's panels: a grid of kChartColumns, each panel this size with room for its axes.
constexpr int kChartColumns = 4;
constexpr double kChartWidth = 300, kChartHeight = 220;
constexpr double kChartLeft = 50, kChartRight = 14, kChartTop = 34, kChartBottom = 42;

// A round step for an axis that spans `span` in about `ticks` steps: 1, 2 or 5 times a power of ten.
double TickStep(double span, int ticks) {
    // raw is the step that would give exactly `ticks` steps, p the power of ten at or below it;
    // the first of p, 2p, 5p not below raw is taken, else 10p. Example: span 540 in 5 steps: raw
    // 108, p 100, and 200 is taken.
    const double raw = span / ticks;
    const double p = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0})
        if (raw <= m * p) return m * p;
    return 10 * p;
}

}  // namespace

std::string DrawErrorChart(const ErrorChart &c) {
    // Rows round up and never go below one, so an empty chart still has room: 5 panels give 2
    // rows.
    const int rows =
        std::max<int>(1, (static_cast<int>(c.panels.size()) + kChartColumns - 1) / kChartColumns);
    const double cell_w = kChartLeft + kChartWidth + kChartRight,
                 cell_h = kChartTop + kChartHeight + kChartBottom;
    // Each cell is 50 + 300 + 14 = 364 wide and 34 + 220 + 42 = 296 high; the page is 4·364 + 20 =
    // 1476 wide and 50 + rows·296 + 40 high.
    const double width = kChartColumns * cell_w + 20, height = 50 + rows * cell_h + 40;

    // Here the background goes through Format, so 100% is written as 100%%.
    std::string s = Format(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%.0f\" height=\"%.0f\" viewBox=\"0 0 %.0f %.0f\" "
        "font-family=\"sans-serif\">\n<rect width=\"100%%\" height=\"100%%\" fill=\"white\"/>\n",
        width, height, width, height);
    s += Format("<text x=\"10\" y=\"28\" font-size=\"17\">%s</text>\n", Escape(c.title).c_str());
    for (std::size_t i = 0; i < c.panels.size(); ++i) {
        const ErrorChart::Panel &p = c.panels[i];
        // A limit index out of range falls back to a default Limit instead of reading past the
        // list.
        const ErrorChart::Limit lim = p.limit < c.limits.size() ? c.limits[p.limit] : ErrorChart::Limit{};
        // Each panel's own scales: its longest length, and its largest error or its MPE, whichever is
        // larger, so that errors of a few um stay readable beside a panel with tens.
        double p_max = 0, e_max = 0;
        // Every series of the panel counts toward its scales, also those without an entry in
        // c.series.
        for (const auto &series : p.points)
            for (const auto &[l, e] : series) {
                p_max = std::max(p_max, l);
                e_max = std::max(e_max, std::fabs(e));
            }
        // The length axis runs 8 % past the longest length, and at least 10 mm.
        const double span = std::max(p_max * 1.08, 10.0);
        // The error axis reaches the MPE at the span's end, or the largest error if larger, plus
        // 10 %. Example: mpe_a 2.5 um, mpe_k 300, longest length 500 mm: span 540, MPE 2.5 + 1.8 =
        // 4.3; with errors up to 3 um, e_max = 4.73.
        e_max = std::max(e_max, lim.mpe_a_um + span / lim.mpe_k) * 1.1;
        // About six steps over −e_max to e_max: TickStep(9.46, 6) gives 2, so the grid lies at −4,
        // −2, 0, 2 and 4.
        const double e_step = TickStep(2 * e_max, 6);
        // Panel i sits in column i % 4 and row i / 4; x0 and y0 are its plot area's top-left
        // corner, inside the left and top margins.
        const double x0 = 10 + static_cast<double>(i % kChartColumns) * cell_w + kChartLeft;
        const double y0 = 50 + static_cast<double>(i / kChartColumns) * cell_h + kChartTop;
        auto X = [&](double l) { return x0 + l / span * kChartWidth; };
        // Error 0 is the plot's middle line; ±e_max are its top and bottom edges.
        auto Y = [&](double e) { return y0 + kChartHeight / 2 - e / e_max * (kChartHeight / 2); };
        s += Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"13\">%s</text>\n", x0, y0 - 8,
                    Escape(p.caption).c_str());
        // Grid and ticks.
        for (double e = -std::floor(e_max / e_step) * e_step; e <= e_max; e += e_step) {
            // The line nearest zero is darker and labelled 0, so rounding accumulated in e never
            // shows as a tiny number beside it.
            s += Format(
                "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\"/>"
                "<text x=\"%.1f\" y=\"%.1f\" font-size=\"10\" text-anchor=\"end\">%g</text>\n",
                x0, Y(e), x0 + kChartWidth, Y(e), std::fabs(e) < e_step / 2 ? "#888" : "#e4e6ea", x0 - 4,
                Y(e) + 3, std::fabs(e) < e_step / 2 ? 0.0 : e);
        }
        // Example: span 540 gives a step of 200, so labels 0, 200 and 400.
        const double l_step = TickStep(span, 5);
        for (double l = 0; l <= span; l += l_step)
            s += Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"10\" text-anchor=\"middle\">%g</text>\n",
                        X(l), y0 + kChartHeight + 13, l);
        s += Format("<text x=\"%.1f\" y=\"%.1f\" font-size=\"10\" text-anchor=\"middle\">length mm</text>\n",
                    x0 + kChartWidth / 2, y0 + kChartHeight + 27);
        // Rotated −90° about its own anchor, so the label reads upward beside the error axis.
        s += Format(
            "<text x=\"%.1f\" y=\"%.1f\" font-size=\"10\" transform=\"rotate(-90 %.1f %.1f)\" "
            "text-anchor=\"middle\">%s um</text>\n",
            x0 - 36, y0 + kChartHeight / 2, x0 - 36, y0 + kChartHeight / 2, Escape(lim.name).c_str());
        // +-MPE of the panel's error, clipped to the panel by its own extent.
        for (const double sign : {1.0, -1.0})
            s += Format(
                "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#222\" "
                "stroke-dasharray=\"6,3\"/>\n",
                X(0), Y(sign * lim.mpe_a_um), X(span), Y(sign * (lim.mpe_a_um + span / lim.mpe_k)));
        // Only series with an entry in c.series are drawn, since their colour comes from it; the
        // k-th list of points takes the k-th series' colour.
        for (std::size_t k = 0; k < p.points.size() && k < c.series.size(); ++k)
            for (const auto &[l, e] : p.points[k])
                s += Format("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2.6\" fill=\"%s\" fill-opacity=\"0.8\"/>\n",
                            X(l), Y(std::clamp(e, -e_max, e_max)), c.series[k].colour.c_str());
        // The frame is drawn last, over the grid and the points.
        s += Format(
            "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"#444\"/>\n",
            x0, y0, kChartWidth, kChartHeight);
    }
    // Legend.
    const double ly = height - 18;
    // Legend entries run along one line at the foot of the page: series 190 units apart, then the
    // limits 250 apart.
    double lx = 20;
    for (const ErrorChart::Series &series : c.series) {
        s += Format(
            "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"4\" fill=\"%s\"/><text x=\"%.1f\" y=\"%.1f\" "
            "font-size=\"13\">%s</text>\n",
            lx, ly, series.colour.c_str(), lx + 10, ly + 4, Escape(series.label).c_str());
        lx += 190;
    }
    for (const ErrorChart::Limit &lim : c.limits) {
        // Each limit's entry spells out its formula: with mpe_a 2.5 and mpe_k 300 it reads +-(2.5
        // + L/300) um after the limit's name.
        s += Format(
            "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#222\" stroke-dasharray=\"6,3\"/>"
            "<text x=\"%.1f\" y=\"%.1f\" font-size=\"13\">+-MPE_%s = +-(%g + L/%g) um</text>\n",
            lx, ly, lx + 30, ly, lx + 36, ly + 4, Escape(lim.name).c_str(), lim.mpe_a_um, lim.mpe_k);
        lx += 250;
    }
    s += "</svg>\n";
    return s;
}

}  // namespace korvo::cell
